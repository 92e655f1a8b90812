// An instrumentation provider that keeps what it receives, for tests.
//
//   auto provider =
//       std::make_shared<zerin::testing::RecordingInstrumentationProvider>();
//   zerin::Instrumentation::Initialize(provider);
//   RunCodeUnderTest();
//   EXPECT_TRUE(provider->HasLineContaining("Assertion failed: x > 0"));
//   zerin::Instrumentation::Initialize(nullptr);  // back to standard error
//
// Lines are kept whole (prefix included). Thread-safe. `set_throw_on_log`
// makes `Log` throw, to exercise the logger's fallback to standard error.

#ifndef ZERIN_CLIENT_BASE_TESTING_RECORDING_INSTRUMENTATION_PROVIDER_H_
#define ZERIN_CLIENT_BASE_TESTING_RECORDING_INSTRUMENTATION_PROVIDER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/base/instrumentation.h"

namespace zerin {
namespace testing {

class RecordingInstrumentationProvider : public InstrumentationProvider {
 public:
  struct LogLine {
    LogLevel level;
    std::string line;
  };
  struct FieldEventCall {
    FieldEvent event;
    bool begin;      // BeginFieldEvent (true) or EndFieldEvent (false)
    bool cancelled;  // EndFieldEvent only
    int64_t id;
  };

  void Log(LogLevel level, std::unique_ptr<char[]> line) override;
  void RecordTraceEvent(const TraceEvent& event) override;
  void BeginFieldEvent(FieldEvent event, int64_t id) override;
  void EndFieldEvent(FieldEvent event, bool cancelled, int64_t id) override;

  // Copies of what arrived so far, in order.
  std::vector<LogLine> lines() const;
  std::vector<TraceEvent> trace_events() const;
  std::vector<FieldEventCall> field_events() const;

  // True when some line contains `text`.
  bool HasLineContaining(const std::string& text) const;
  void Clear();

  void set_throw_on_log(bool value);

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::vector<TraceEvent> trace_events_;
  std::vector<FieldEventCall> field_events_;
  bool throw_on_log_ = false;
};

}  // namespace testing
}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_TESTING_RECORDING_INSTRUMENTATION_PROVIDER_H_
