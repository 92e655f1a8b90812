// The host's sink for trace events and field events.
//
// The host implements `TraceRecorder` (usually through
// `InstrumentationProvider`, client/base/instrumentation.h) and hands it over
// as a shared pointer; the runtime keeps only weak references and calls it
// while holding a strong one:
//
//   class Recorder : public zerin::TraceRecorder {
//    public:
//     void RecordTraceEvent(const zerin::TraceEvent& event) override;
//     void BeginFieldEvent(zerin::FieldEvent event, int64_t id) override;
//     void EndFieldEvent(zerin::FieldEvent event, bool cancelled,
//                        int64_t id) override;
//   };

#ifndef ZERIN_CLIENT_BASE_TRACE_RECORDER_H_
#define ZERIN_CLIENT_BASE_TRACE_RECORDER_H_

#include <cstdint>

#include "zerin/client/proto/field_event.pb.h"
#include "zerin/client/proto/trace_event.pb.h"

namespace zerin {

class TraceRecorder {
 public:
  virtual ~TraceRecorder() = default;

  // Receives one finished trace event.
  virtual void RecordTraceEvent(const TraceEvent& event) = 0;

  // The field event `event` of span `id` has begun. Called only while
  // field-event recording is enabled.
  virtual void BeginFieldEvent(FieldEvent event, int64_t id) = 0;

  // The field event of span `id` has ended; `cancelled` means it did not
  // complete successfully. Called only while field-event recording is
  // enabled.
  virtual void EndFieldEvent(FieldEvent event, bool cancelled, int64_t id) = 0;
};

}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_TRACE_RECORDER_H_
