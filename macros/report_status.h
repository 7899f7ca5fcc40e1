/// \file
/// The report's exit statuses: what xtalk_report and xtalk_report_follow
/// return, bin/xtalk-report exits with (it reads the numbers from this file,
/// one `name = value,` a line) and xtalk.report() returns.

#ifndef XTALK_REPORT_STATUS_H
#define XTALK_REPORT_STATUS_H

namespace report_status {

enum Status : int {
   done = 0,            ///< the report is complete and in place
   no_usable_train = 1, ///< the recording gives no usable train, or its values fall out of step with the channels
   bad_arguments = 2,   ///< bad arguments, or a folder the report may not replace; nothing touched
   not_written = 3,     ///< the report could not be written (the reason is given); the folder is as it was
   read_failed = 4,     ///< the recording could not be read completely
   setup_failed = 5,    ///< setup or the build of the library failed (bin/xtalk-report's own)
   by_signal = 128,     ///< interrupted by signal N: by_signal + N; the folder is as it was
};

} // namespace report_status

#endif
