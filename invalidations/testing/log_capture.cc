#include "invalidations/testing/log_capture.h"

#include <string>

#include "client/base/instrumentation.h"

namespace zerin {
namespace testing {

ScopedLogCapture::ScopedLogCapture()
    : provider_(std::make_shared<RecordingInstrumentationProvider>()) {
  Instrumentation::Initialize(provider_);
}

ScopedLogCapture::~ScopedLogCapture() { Instrumentation::Initialize(nullptr); }

int ScopedLogCapture::Count(std::string_view needle) const {
  int count = 0;
  for (const Line& line : provider_->lines()) {
    if (line.line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

bool ScopedLogCapture::Contains(LogLevel level, std::string_view needle) const {
  for (const Line& line : provider_->lines()) {
    if (line.level == level && line.line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace testing
}  // namespace zerin
