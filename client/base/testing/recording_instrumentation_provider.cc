/*
 * Stores every provider call under one mutex, in arrival order. The getters return copies, so
 * tests can inspect them while other threads keep calling in.
 */
#include "client/base/testing/recording_instrumentation_provider.h"

#include <stdexcept>
#include <utility>

namespace zerin {
namespace testing {

void RecordingInstrumentationProvider::Log(LogLevel level,
                                           std::unique_ptr<char[]> line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The guard releases the lock as the exception unwinds, and the failed call records nothing.
  if (throw_on_log_) throw std::runtime_error("provider failed");
  // A null line is stored as an empty string.
  lines_.push_back(LogLine{level, line ? std::string(line.get()) : ""});
}

void RecordingInstrumentationProvider::RecordTraceEvent(
    const TraceEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_events_.push_back(event);
}

void RecordingInstrumentationProvider::BeginFieldEvent(FieldEvent event,
                                                       int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A begin call is never marked cancelled.
  field_events_.push_back(FieldEventCall{event, true, false, id});
}

void RecordingInstrumentationProvider::EndFieldEvent(FieldEvent event,
                                                     bool cancelled,
                                                     int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  field_events_.push_back(FieldEventCall{event, false, cancelled, id});
}

std::vector<RecordingInstrumentationProvider::LogLine>
RecordingInstrumentationProvider::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy is returned so that the caller holds no reference into storage that later calls change.
  return lines_;
}

std::vector<TraceEvent> RecordingInstrumentationProvider::trace_events()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trace_events_;
}

std::vector<RecordingInstrumentationProvider::FieldEventCall>
RecordingInstrumentationProvider::field_events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return field_events_;
}

bool RecordingInstrumentationProvider::HasLineContaining(
    const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const LogLine& line : lines_) {
    // A plain substring search over the whole line, prefix included. An empty `text` matches any
    // line.
    if (line.line.find(text) != std::string::npos) return true;
  }
  return false;
}

void RecordingInstrumentationProvider::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  trace_events_.clear();
  field_events_.clear();
}

void RecordingInstrumentationProvider::set_throw_on_log(bool value) {
  // Guarded by the same lock that `Log` checks, so the flag takes effect on the next call from any
  // thread.
  std::lock_guard<std::mutex> lock(mutex_);
  throw_on_log_ = value;
}

}  // namespace testing
}  // namespace zerin
