"""The campaign's folder DIR: its lock, its manifest (what the campaign
published there, and what each report was made from), the files it refuses
to replace, and the staging folders, its own and those that campaigns killed
on the way left.
"""
import fcntl
import os
import shutil
import stat
import sys
import tempfile

from .base import (CAMPAIGN_FILES, LOCK, MANIFEST, REPORTS, STAGE_MARK, STAGE_PREFIX, Failure, identity, interrupts_held,
                   json_text, load_json, printable, sync_folder, write_durably)


class Folder:
    """DIR, locked for this campaign, and its manifest: the files the campaign
    published there with their identities (size and SHA-256; during a publish
    both the earlier and the new one), whether it made reports/, and for each
    report the recording it was made from."""

    def __init__(self, path):
        self.path = path
        self.lock = None
        self.manifest = {"program": "xtalk-campaign", "files": {}, "reports_folder": False, "reports": {}}
        self.record_failed = None

    def join(self, *names):
        return os.path.join(self.path, *names)

    def open(self, inputs):
        """Makes DIR if need be, takes its lock, refuses a folder that holds
        what the campaign did not write under its names, removes the staging
        folders of campaigns that were killed, makes reports/. Failure(2) for a
        folder the campaign may not write into, Failure(3) for one it cannot."""
        if os.path.lexists(self.path) and not os.path.isdir(self.path):
            raise Failure(2, f"{self.path} is not a folder")
        try:
            os.makedirs(self.path, exist_ok=True)
            lock_path = self.join(LOCK)
            made_lock = not os.path.lexists(lock_path)
            self.lock = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        except OSError as e:
            raise Failure(3, f"cannot write into {self.path}: {e.strerror}")
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise Failure(3, f"another campaign is writing into {self.path} (or the reports of one that was "
                             f"stopped are still ending)")
        try:
            self.claim(inputs)
        except Failure:
            if made_lock:  # a folder refused is left as it was
                os.unlink(self.join(LOCK))
            raise
        self.remove_abandoned_stages()
        try:
            if not os.path.isdir(self.join(REPORTS)):
                os.mkdir(self.join(REPORTS))
            if not self.manifest["reports_folder"]:
                self.manifest["reports_folder"] = True
                self.write_manifest()
        except OSError as e:
            raise Failure(3, f"cannot write into {self.path}: {e.strerror}")

    def claim(self, inputs):
        manifest_path = self.join(MANIFEST)
        if os.path.lexists(manifest_path):
            try:
                found = load_json(manifest_path)
                if not (isinstance(found, dict) and found.get("program") == "xtalk-campaign"
                        and isinstance(found.get("files"), dict) and isinstance(found.get("reports"), dict)):
                    raise ValueError("not a campaign's manifest")
            except (OSError, ValueError) as e:
                raise Failure(2, f"{self.path} holds {MANIFEST}, which is not a campaign's manifest ({e}); "
                                 f"nothing was changed")
            self.manifest.update(found)
        foreign = [name for name in CAMPAIGN_FILES if os.path.lexists(self.join(name)) and not self.owns(name)]
        reports = self.join(REPORTS)
        if os.path.lexists(reports) and not self.manifest["reports_folder"]:
            if os.path.islink(reports) or not os.path.isdir(reports) or os.listdir(reports):
                foreign.append(REPORTS + "/")
        if foreign:
            raise Failure(2, f"{self.path} holds {', '.join(foreign)}, which this campaign did not write "
                             f"(its manifest {MANIFEST} does not list {'it' if len(foreign) == 1 else 'them'}): "
                             f"choose another folder, or move {'it' if len(foreign) == 1 else 'them'} away; "
                             f"nothing was changed")
        # What the campaign writes or replaces is never one of its inputs.
        outputs = {os.path.realpath(self.join(n)) for n in CAMPAIGN_FILES + (MANIFEST, LOCK)}
        reports_real = os.path.realpath(reports) + os.sep
        for what, path in inputs:
            real = os.path.realpath(path)
            if real in outputs or real.startswith(reports_real):
                raise Failure(2, f"{what} {printable(path)} is where the campaign writes its own files; "
                                 f"nothing was changed")

    def owns(self, name):
        """Whether DIR/name is a file the campaign published (by its identity, not its name)."""
        known = self.manifest["files"].get(name) or []
        return identity(self.join(name)) in known

    def write_manifest(self, into=None):
        """The manifest into DIR in one rename (or into the file `into`)."""
        path = into or self.join(MANIFEST + ".new")
        write_durably(path, json_text(self.manifest).encode("ascii"))
        if not into:
            os.replace(path, self.join(MANIFEST))
            sync_folder(self.path)

    def report_record(self, name):
        return self.manifest["reports"].get(name)

    def record_report(self, name, record):
        """What the report in reports/NAME was made from (None: nothing known, made again next time)."""
        if record is None:
            self.manifest["reports"].pop(name, None)
        else:
            self.manifest["reports"][name] = record
        try:
            with interrupts_held():  # no manifest half renamed into place
                self.write_manifest()
        except OSError as e:  # the report is kept; the next run makes it again
            self.record_failed = self.record_failed or f"{MANIFEST} could not be written: {e.strerror}"

    def new_stage(self):
        """A staging folder in DIR, marked as the campaign's and locked while it is in use."""
        stage = tempfile.mkdtemp(prefix=STAGE_PREFIX, dir=self.path)
        try:
            fd = os.open(os.path.join(stage, STAGE_MARK), os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
            fcntl.flock(fd, fcntl.LOCK_EX)
        except OSError:
            shutil.rmtree(stage, ignore_errors=True)
            raise
        return stage, fd

    def remove_abandoned_stages(self):
        """Staging folders that a campaign killed on the way left in DIR: each
        marked as the campaign's, its mark not locked by a live campaign, and
        holding nothing but the campaign's own files. Anything else stays."""
        stage_names = set(CAMPAIGN_FILES) | {STAGE_MARK, MANIFEST + ".publishing", MANIFEST + ".published"}
        for entry in os.listdir(self.path):
            stage = self.join(entry)
            if not entry.startswith(STAGE_PREFIX) or os.path.islink(stage) or not os.path.isdir(stage):
                continue
            mark = os.path.join(stage, STAGE_MARK)
            try:
                names = os.listdir(stage)
                if STAGE_MARK not in names or not all(
                        n in stage_names and stat.S_ISREG(os.lstat(os.path.join(stage, n)).st_mode) for n in names):
                    print(f"xtalk-campaign: left {printable(stage)}: not a staging folder of the campaign's own",
                          file=sys.stderr)
                    continue
                fd = os.open(mark, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    continue  # in use
                try:
                    for n in names:
                        if n != STAGE_MARK:
                            os.unlink(os.path.join(stage, n))
                    os.unlink(mark)
                    os.rmdir(stage)
                finally:
                    os.close(fd)
            except OSError as e:
                print(f"xtalk-campaign: cannot remove the abandoned staging folder {printable(stage)}: {e.strerror}",
                      file=sys.stderr)
