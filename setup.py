# The package is described in pyproject.toml. This file only keeps what
# setuptools makes while pip builds the package from the checkout (its build
# and egg-info folders) out of the source folders: in the build folder, made
# anew each time, so that a file since removed from the sources is not packed.
import os
import shutil

import setuptools

build = os.path.join("build", "python-package")
shutil.rmtree(build, ignore_errors=True)
os.makedirs(build)
setuptools.setup(options={"build": {"build_base": build}, "egg_info": {"egg_base": build}})
