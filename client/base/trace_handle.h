// Lightweight names for trace spans, shared by the task executor and the
// tracer without pulling the tracer's dependencies into every poster.
//
// A trace handle is a shared pointer to one span. The span ends when the last
// handle referring to it goes away; an empty handle stands for "no span".
//
//   TraceHandle span =
//       tracer->StartTrace(ZERIN_LOCATION(), "Upload", {{"id", id}});
//   ...
//   EndTrace(span);  // Or let `span` go out of scope.
#ifndef ZERIN_CLIENT_BASE_TRACE_HANDLE_H_
#define ZERIN_CLIENT_BASE_TRACE_HANDLE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zerin {

class Tracer;
class TraceImpl;

// One named argument of a span, recorded with its BEGIN or END event.
using TraceArgument = std::pair<std::string, std::string>;
using TraceArguments = std::vector<TraceArgument>;

// A span, or nothing when empty.
using TraceHandle = std::shared_ptr<TraceImpl>;

}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_TRACE_HANDLE_H_
