// Silences the three logs a fuzz target can reach, which would otherwise
// print a line for nearly every malformed input and slow the run down:
//
//   extern "C" int LLVMFuzzerInitialize(int*, char***) {
//     zerin::fuzz::SilenceLogs();
//     return 0;
//   }
//
// - the foundation library's log: `logtostderr` is on by default, which
//   prints every severity whatever `stderrthreshold` says, so both are set;
//   FATAL still prints;
// - protobuf's own log (for example its complaint about a string field that
//   is not UTF-8): its messages are discarded;
// - the runtime's logger: level kNone. A target that checks the lines
//   itself sets its level and provider afterwards.

#ifndef ZERIN_FUZZ_QUIET_LOG_H_
#define ZERIN_FUZZ_QUIET_LOG_H_

#include <google/protobuf/stubs/logging.h>

#include "base/logging.h"
#include "client/base/instrumentation.h"
#include "client/base/location.h"

namespace zerin {
namespace fuzz {

inline void SilenceLogs() {
  base::FLAGS_logtostderr = false;
  base::FLAGS_alsologtostderr = false;
  base::FLAGS_stderrthreshold = base::FATAL;
  google::protobuf::SetLogHandler(nullptr);
  SetLogLevel(static_cast<int>(LogLevel::kNone));
}

}  // namespace fuzz
}  // namespace zerin

#endif  // ZERIN_FUZZ_QUIET_LOG_H_
