/*
 * Builds a request that subscribes the user to a topic on the per-user topic service, or
 * unsubscribes them, and turns the service's reply into one status. BuildVelkoSubscriptionRequest
 * fills the request's context and body. The body is then moved into a VelkoSubscriptionDelegate,
 * which reports to `on_complete_` once the response is complete. A subscription is a POST naming
 * the topic in its body; an unsubscription is a DELETE naming the topic in the URL path. Any topic
 * other than kOwnTopic is marked public, in the body or in the query.
 */
#include "invalidations/channel/velko_subscription.h"

#include <utility>

#include "client/base/logging.h"
#include "client/common/url_util.h"
#include "invalidations/http/qmx_util.h"
#include "json/value.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

// The user's own topic; every other topic is public.
constexpr char kOwnTopic[] = "Orvel";

}  // namespace

bool BuildVelkoSubscriptionRequest(bool subscribe,
                                   const std::string& velko_base_uri,
                                   const std::string& authorized_entity,
                                   const std::string& access_token,
                                   const std::string& subscriber_token,
                                   const std::string& topic,
                                   VelkoSubscriptionRequest* request) {
  // Checked before anything is written, so on false `*request` is left exactly as the caller
  // passed it.
  if (access_token.find_first_of("\r\n") != std::string::npos) return false;
  const bool own_topic = topic == kOwnTopic;

  RequestContext& context = request->context;
  // Reset first, because headers are appended below with emplace_back and a reused request would
  // otherwise keep the previous build's headers.
  context = RequestContext();
  std::string url = velko_base_uri + "/v1/perusertopics/" + authorized_entity +
                    "/rel/topics/";
  std::string query;
  if (subscribe) {
    context.http_method = HttpMethod::POST;
    request->body = "{'public_topic_name': '" + EscapeSingleQuoted(topic) + "'" +
                    (own_topic ? "" : ", 'is_public': true") + "}";
  } else {
    context.http_method = HttpMethod::DELETE;
    url += EscapeUrlComponent(topic);
    // Ends in '&' because the subscriber token is always appended after it. For example,
    // unsubscribing from "news" gives
    // ".../topics/news?subscription.is_public=true&subscriber_token=...".
    if (!own_topic) query = "subscription.is_public=true&";
    request->body.clear();
  }
  query += "subscriber_token=" + EscapeUrlComponent(subscriber_token);
  context.url = url + "?" + query;
  context.headers.emplace_back("Content-Type", "application/json");
  context.headers.emplace_back("Authorization", "OAuth " + access_token);
  context.has_body_data_sender = subscribe;
  // A DELETE has no body and gets -1; a subscription gets the body's byte count.
  context.request_body_size =
      subscribe ? static_cast<int64_t>(request->body.size()) : -1;
  return true;
}

VelkoSubscriptionDelegate::VelkoSubscriptionDelegate(
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    std::string body, QmxImplementationType implementation_type,
    std::function<void(orvel::ds::Status)> on_complete)
    : PostHttpDelegate(network_delegate, metrics_delegate, std::move(body)),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      implementation_type_(implementation_type),
      on_complete_(std::move(on_complete)) {}

VelkoSubscriptionDelegate::~VelkoSubscriptionDelegate() = default;

void VelkoSubscriptionDelegate::OnResponseComplete(
    orvel::ds::Status transport_status, int http_code, std::string body) {
  // A transport failure goes to the callback unchanged, and GetAndRecordStatusFromQuaselHttpCode
  // is not called, so no HTTP code is mapped or recorded for it.
  if (transport_status != orvel::ds::SUCCESS) {
    on_complete_(transport_status);
    return;
  }
  const orvel::ds::Status status = GetAndRecordStatusFromQuaselHttpCode(
      "VelkoSubscriptionDelegate", implementation_type_, http_code,
      network_delegate_, metrics_delegate_);
  if (status != orvel::ds::SUCCESS) {
    ZERIN_LOG_ERROR("Velko subscription failed with error code %d %s",
                    http_code, body.c_str());
    on_complete_(status);
    return;
  }
  Json::Value reply;  // Only its being JSON matters.
  if (!ParseJson(body, &reply)) {
    ZERIN_LOG_ERROR("Failed to parse Velko subscription json: %s",
                    body.c_str());
    on_complete_(orvel::ds::INVALID_ARGUMENT);
    return;
  }
  on_complete_(orvel::ds::SUCCESS);
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
