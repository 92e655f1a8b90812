// Tracer: turns spans of work into trace events and field events for the
// host's `TraceRecorder`.
//
//   std::unique_ptr<Tracer> tracer = Tracer::Create(recorder);  // weak ref
//   tracer->EnableTraceEvents();
//   {
//     TraceHandle span = tracer->StartTrace(location, "Sync", {{"n", "3"}});
//     AddTraceArguments(span, {{"result", "ok"}});
//   }  // The span ends here: its END event carries "result".
//
// A span begins when it is created: it writes FINE text lines from its own
// `Location`, reports the beginning of its field event and records a BEGIN
// event. It ends when the last handle to it is released, on the releasing
// thread: FINE text line, end of the field event, END event (only when a BEGIN
// was recorded). A thread announces itself with `RecordNewThread`; the first
// announcement also names the tracer's creating thread "Zerin".
//
// The tracer never keeps the recorder alive: every call into it locks the
// weak reference for the duration of the call, and once the recorder is gone
// spans write an ERROR line and record nothing. A span holds a plain pointer
// to its tracer, so a tracer must outlive every span it created.
#ifndef ZERIN_CLIENT_BASE_TRACING_H_
#define ZERIN_CLIENT_BASE_TRACING_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/base/clock.h"
#include "client/base/location.h"
#include "client/base/trace_handle.h"
#include "client/base/trace_recorder.h"
#include "zerin/client/proto/field_event.pb.h"
#include "zerin/client/proto/trace_event.pb.h"

namespace zerin {

class Tracer {
 public:
  // A new tracer with both kinds of events switched off.
  static std::unique_ptr<Tracer> Create(std::weak_ptr<TraceRecorder> recorder);

  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Switches BEGIN/END events (and so plain spans) on, provided the recorder
  // is alive; otherwise switches them off.
  void EnableTraceEvents();
  void DisableTraceEvents();
  // Switches field-event reports to `enable`, provided the recorder is alive;
  // otherwise switches them off.
  void SetFieldEventsEnabled(bool enable);

  // A new span while trace events are on, else an empty handle.
  TraceHandle StartTrace(Location location, std::string name,
                         TraceArguments args);
  // A new span named after `event` while either kind of event is on, else an
  // empty handle.
  TraceHandle StartFieldEventTrace(Location location, FieldEvent event,
                                   TraceArguments args);

  // Records a THREAD_NAME event for the calling thread, stamped with the
  // monotonic clock's absolute time in microseconds.
  void RecordNewThread(const std::string& name);

 private:
  friend class TraceImpl;

  explicit Tracer(std::weak_ptr<TraceRecorder> recorder);

  CpuStopwatch cpu_start_;
  Stopwatch start_;
  uint32_t thread_id_;
  std::weak_ptr<TraceRecorder> recorder_;
  std::atomic<bool> trace_events_enabled_{false};
  std::atomic<bool> field_events_enabled_{false};
  std::mutex mutex_;
  bool main_thread_named_ = false;  // Guarded by `mutex_`.
};

// One span. Create spans through `Tracer`; handle them through `TraceHandle`.
class TraceImpl {
 public:
  // Begins the span. Public only for the single-allocation `make_shared`.
  TraceImpl(const Location& location, std::string name, TraceArguments args,
            Tracer* tracer, FieldEvent field_event);
  TraceImpl(const TraceImpl&) = delete;
  TraceImpl& operator=(const TraceImpl&) = delete;
  // Ends the span.
  ~TraceImpl();

  // Arguments added before the span began go with BEGIN; later ones with END.
  void AddArguments(TraceArguments args);
  // Reported with the end of the span's field event.
  void SetCancelled(bool cancelled) { cancelled_ = cancelled; }

  uint64_t id() const { return id_; }

 private:
  void Begin();
  void End();

  Location location_;
  std::string name_;
  TraceArguments args_;
  uint64_t id_;
  Tracer* tracer_;
  FieldEvent field_event_;
  CpuStopwatch cpu_stopwatch_;
  Stopwatch stopwatch_;
  bool cancelled_ = false;
  bool begun_ = false;
};

// Handle operations; each does nothing for an empty handle.
void SetCancelled(const TraceHandle& trace, bool cancelled);
void AddTraceArguments(const TraceHandle& trace, TraceArguments args);
// Releases `trace`'s reference, ending the span if it was the last one.
void EndTrace(TraceHandle& trace);

}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_TRACING_H_
