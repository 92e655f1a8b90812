#ifndef ZERIN_INVALIDATIONS_CHANNEL_VELKO_SUBSCRIPTION_H_
#define ZERIN_INVALIDATIONS_CHANNEL_VELKO_SUBSCRIPTION_H_

// One request to the per-user topic service: subscribe the user to a topic,
// or unsubscribe.
//
//   internal::VelkoSubscriptionRequest request;
//   if (internal::BuildVelkoSubscriptionRequest(
//           /*subscribe=*/true, velko_base_uri, authorized_entity,
//           access_token, subscriber_token, "Orvel", &request)) {
//     http_client->Execute(
//         request.context,
//         std::make_unique<internal::VelkoSubscriptionDelegate>(
//             network_delegate, metrics_delegate, std::move(request.body),
//             ZVT_STREAM, [](orvel::ds::Status status) { ... }));
//   }
//
// The topic in the URL path and the subscriber token in the query are
// percent-escaped, the topic in the single-quoted body has its quote and
// backslash characters escaped; ordinary values go out unchanged.

#include <functional>
#include <string>

#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/http/post_http_delegate.h"
#include "invalidations/network_delegate.h"
#include "zerin/client/proto/invalidations.pb.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace invalidations {
namespace internal {

struct VelkoSubscriptionRequest {
  RequestContext context;
  std::string body;  // Empty for an unsubscription.
};

// Fills `*request` for a subscription (`subscribe`) or an unsubscription of
// `topic`. Returns false, sending nothing, when `access_token` holds a CR or
// LF, which would split the Authorization header.
bool BuildVelkoSubscriptionRequest(bool subscribe,
                                   const std::string& velko_base_uri,
                                   const std::string& authorized_entity,
                                   const std::string& access_token,
                                   const std::string& subscriber_token,
                                   const std::string& topic,
                                   VelkoSubscriptionRequest* request);

// Completes one topic request: the host's failure status as it is, else the
// mapped HTTP code, and SUCCESS only for a 200 reply that is JSON text.
class VelkoSubscriptionDelegate : public PostHttpDelegate {
 public:
  VelkoSubscriptionDelegate(NetworkDelegate* network_delegate,
                            MetricsDelegate* metrics_delegate,
                            std::string body,
                            QmxImplementationType implementation_type,
                            std::function<void(orvel::ds::Status)> on_complete);
  ~VelkoSubscriptionDelegate() override;

 protected:
  using PostHttpDelegate::OnResponseComplete;
  void OnResponseComplete(orvel::ds::Status transport_status, int http_code,
                          std::string body) override;

 private:
  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
  QmxImplementationType implementation_type_;
  std::function<void(orvel::ds::Status)> on_complete_;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_CHANNEL_VELKO_SUBSCRIPTION_H_
