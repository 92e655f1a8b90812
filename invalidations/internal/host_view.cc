#include "invalidations/internal/host_view.h"

#include "client/base/logging.h"
#include "invalidations/http/qmx_util.h"

namespace zerin {
namespace invalidations {
namespace internal {

using orvel::ds::AUTH_ERROR;
using orvel::ds::SUCCESS;

namespace {

// When the host hears the news.
enum class Heard { kAlways, kWhileBelievedOpen, kWhileBelievedClosed };

struct NewsRule {
  Heard heard;
  // Whether the host hears the status the news comes with, or `status`.
  bool as_given;
  orvel::ds::Status status;
};

// clang-format off
constexpr NewsRule kNewsRules[] = {
  //                       heard                        as_given  status
  /* kOpened           */ {Heard::kAlways,              false,    SUCCESS},
  /* kReopened         */ {Heard::kWhileBelievedClosed, false,    SUCCESS},
  /* kFailed           */ {Heard::kAlways,              true,     SUCCESS},
  /* kReopenWaits      */ {Heard::kWhileBelievedOpen,   false,    orvel::ds::TEMPORARILY_UNAVAILABLE},
  /* kClosedToRegister */ {Heard::kWhileBelievedOpen,   false,    AUTH_ERROR},
};
// clang-format on

}  // namespace

void HostView::Tell(News news, orvel::ds::Status status,
                    const QmxAuthData& auth_data) {
  const NewsRule& rule = kNewsRules[static_cast<int>(news)];
  if ((rule.heard == Heard::kWhileBelievedOpen && !believes_open_) ||
      (rule.heard == Heard::kWhileBelievedClosed && believes_open_)) {
    return;
  }
  if (!rule.as_given) status = rule.status;
  believes_open_ = status == SUCCESS;
  if (!*callback_) {
    ZERIN_LOG_ERROR("No connection callback set, dropping connection status %s",
                    StatusName(status));
    return;
  }
  // A copy, taken now: what the host hears is what was decided with the
  // callbacks of the time.
  queue_->Post(HostQueue::Kind::kNews,
               [callback = *callback_, status, auth_data] {
                 callback(status, auth_data);
               });
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
