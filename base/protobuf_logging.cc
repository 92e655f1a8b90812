/*
 * Installs ProtobufLogHandler as the serialization runtime's log handler during static
 * initialisation, and reports through ProtobufLogHandlerInstalled whether that ran.
 */
#include "base/protobuf_logging.h"

#include <stdio.h>

#include "base/logging.h"

namespace zerin {
namespace base {
namespace {

const bool handler_installed = [] {
  google::protobuf::SetLogHandler(&ProtobufLogHandler);
  return true;
}();

}  // namespace

void ProtobufLogHandler(google::protobuf::LogLevel level, const char* filename,
                        int line, const std::string& message) {
  // FATAL and anything above go straight to stderr in the runtime's own format, and the handler
  // returns, so the runtime's throw follows.
  if (level >= google::protobuf::LOGLEVEL_FATAL) {
    fprintf(stderr, "[libprotobuf FATAL %s:%d] %s\n", filename, line,
            message.c_str());
    fflush(stderr);
    return;
  }
  // The runtime's level number is passed unchanged as the log severity.
  LogMessage(filename, line, static_cast<int>(level)).stream() << message;
}

bool ProtobufLogHandlerInstalled() { return handler_installed; }

}  // namespace base
}  // namespace zerin
