// Routes the serialization runtime's log lines through the foundation log.

#ifndef ZERIN_BASE_PROTOBUF_LOGGING_H_
#define ZERIN_BASE_PROTOBUF_LOGGING_H_

#include <string>

#include <google/protobuf/stubs/logging.h>

namespace zerin {
namespace base {

// The handler installed at load. INFO, WARNING and ERROR become log messages
// at the runtime's file and line. A FATAL line is written the runtime's usual
// way and the handler returns: the runtime then throws its own exception, so
// the FATAL must not end the process here.
void ProtobufLogHandler(google::protobuf::LogLevel level, const char* filename,
                        int line, const std::string& message);

// Whether the handler was installed at load (a reference links it in).
bool ProtobufLogHandlerInstalled();

}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_PROTOBUF_LOGGING_H_
