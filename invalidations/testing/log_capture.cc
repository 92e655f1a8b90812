/*
 * Routes the process logger into a Provider that keeps each line with its level. The constructor
 * installs the Provider, and the destructor resets the logger's provider with nullptr. Count and
 * Contains scan the kept lines for substrings.
 */
#include "invalidations/testing/log_capture.h"

#include "client/base/instrumentation.h"

namespace zerin {
namespace testing {

class ScopedLogCapture::Provider : public InstrumentationProvider {
 public:
  void Log(LogLevel level, std::unique_ptr<char[]> line) override {
    // Copies the text at once; the unique_ptr frees the buffer when Log returns.
    lines.push_back({level, std::string(line.get())});
  }
  // Trace and field events are dropped.
  void RecordTraceEvent(const TraceEvent&) override {}
  void BeginFieldEvent(FieldEvent, int64_t) override {}
  void EndFieldEvent(FieldEvent, bool, int64_t) override {}

  std::vector<Line> lines;
};

ScopedLogCapture::ScopedLogCapture() : provider_(std::make_shared<Provider>()) {
  Instrumentation::Initialize(provider_);
}

ScopedLogCapture::~ScopedLogCapture() { Instrumentation::Initialize(nullptr); }

const std::vector<ScopedLogCapture::Line>& ScopedLogCapture::lines() const {
  return provider_->lines;
}

// Counts lines, not occurrences: a line holding the needle twice adds one.
int ScopedLogCapture::Count(std::string_view needle) const {
  int count = 0;
  for (const Line& line : provider_->lines) {
    if (line.line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

bool ScopedLogCapture::Contains(LogLevel level, std::string_view needle) const {
  for (const Line& line : provider_->lines) {
    if (line.level == level && line.line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void ScopedLogCapture::Clear() { provider_->lines.clear(); }

}  // namespace testing
}  // namespace zerin
