#include "invalidations/transports/zvt_connection.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/base/clock.h"
#include "client/base/instrumentation.h"
#include "client/base/logging.h"
#include "client/common/http_delegate.h"
#include "client/common/soft_assert.h"
#include "client/common/url_util.h"
#include "invalidations/http/post_http_delegate.h"
#include "invalidations/http/qmx_util.h"
#include "invalidations/http/zvt_connection_stream_reader.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "google/protobuf/unknown_field_set.h"
#include "json/value.h"
#include "zerin/quasel/zvt/connection/v1alpha1/connection_api.pb.h"
#include "zerin/rpc/stream_body.pb.h"

namespace zerin {
namespace invalidations {

using orvel::ds::Status;

constexpr char ZvtConnection::kCheckinPath[];
constexpr char ZvtConnection::kRegisterPath[];
constexpr char ZvtConnection::kConnectDownstreamPath[];
constexpr char ZvtConnection::kAckPath[];
constexpr char ZvtConnection::kCheckinBody[];
constexpr int32_t ZvtConnection::kDownstreamMaxIdleSeconds;

namespace internal {

std::string MakeCheckinAuthorization(const QmxCredentials& credentials) {
  return "checkin " + credentials.client_id() + ":" +
         credentials.security_token() + " " + credentials.version_info();
}

std::string FormEncode(absl::string_view value) {
  return PercentEscape(std::string(value), [](unsigned char byte) {
    return !(IsUnreservedFormByte(byte) || byte == ':');
  });
}

std::string ZvtConnectionRegisterBody(const QmxCredentials& credentials,
                                      const std::string& app_identifier,
                                      const std::string& sender,
                                      bool unregister) {
  std::string body = "&device=" + FormEncode(credentials.client_id()) +
                     "&info=" + FormEncode(credentials.version_info()) +
                     "&app=" + FormEncode(app_identifier) +
                     "&sender=" + FormEncode(sender) + "&X-scope=*";
  if (unregister) body += "&delete=1";
  return body;
}

bool ParseRegisterReply(absl::string_view body, std::string* token) {
  constexpr absl::string_view kPrefix = "token=";
  if (!absl::StartsWith(body, kPrefix)) return false;
  const absl::string_view value = body.substr(kPrefix.size());
  if (value.empty() || value.find_first_of("\r\n") != absl::string_view::npos) {
    return false;
  }
  token->assign(value.data(), value.size());
  return true;
}

Status DeletionReplyStatus(int http_code) {
  // The first row whose range holds the code decides.
  static constexpr struct {
    int first_code;
    int last_code;
    Status status;
  } kReplies[] = {
      // No such registration (any more): nothing to delete.
      {404, 404, orvel::ds::SUCCESS},
      {410, 410, orvel::ds::SUCCESS},
      // Timed out, too many requests: a repeat may pass. INVALID_ARGUMENT
      // as for any unusable reply; the manager retries it.
      {408, 408, orvel::ds::INVALID_ARGUMENT},
      {429, 429, orvel::ds::INVALID_ARGUMENT},
      // Refused for good: 401 and 403 refuse the credentials; any other 4xx
      // refuses the request itself, and its repeat would be refused alike.
      {400, 499, orvel::ds::AUTH_ERROR},
  };
  for (const auto& reply : kReplies) {
    if (http_code >= reply.first_code && http_code <= reply.last_code) {
      return reply.status;
    }
  }
  // 5xx and the rest: retried.
  return orvel::ds::INVALID_ARGUMENT;
}

std::string MaskRegisterReply(absl::string_view body) {
  static constexpr char kRedacted[] = "<Redacted>";
  constexpr size_t kRedactedLength = sizeof(kRedacted) - 1;
  constexpr absl::string_view kKey = "token=";
  std::string masked(body);
  size_t at = 0;
  while ((at = masked.find(kKey.data(), at, kKey.size())) !=
         std::string::npos) {
    size_t value = at + kKey.size();
    size_t end = masked.find_first_of("\r\n", value);
    if (end == std::string::npos) end = masked.size();
    for (size_t i = value; i < end; ++i) {
      masked[i] = i - value < kRedactedLength ? kRedacted[i - value] : ' ';
    }
    at = end;
  }
  return masked;
}

}  // namespace internal

namespace {

using vandor::quasel::zvt::connection::v1alpha1::AckRequest;
using vandor::quasel::zvt::connection::v1alpha1::ConnectDownstreamResponse;
using vandor::rpc::StreamBody;

bool HasAllCredentials(const QmxCredentials& credentials) {
  return !credentials.client_id().empty() &&
         !credentials.security_token().empty() &&
         !credentials.version_info().empty();
}

using Header = std::pair<std::string, std::string>;

// A header value holding a line break would end the header early and let the
// rest pass as headers or body of its own. Such a request is not sent.
// Returns the first header of `headers` whose value holds one, or null.
const Header* HeaderWithLineBreak(const std::vector<Header>& headers) {
  for (const Header& header : headers) {
    if (header.second.find_first_of("\r\n") != std::string::npos) {
      return &header;
    }
  }
  return nullptr;
}

// Whether `request`, named `name` in the log, may be sent; logs why not.
bool HeadersAreSendable(const RequestContext& request, const char* name) {
  const Header* const header = HeaderWithLineBreak(request.headers);
  if (header != nullptr) {
    ZERIN_LOG_ERROR(
        "Not sending the %s request: its %s header would hold a line break",
        name, header->first.c_str());
  }
  return header == nullptr;
}

// Peer bytes in log lines. The logger masks secrets in the finished line,
// but escaping hides them from it (`{"token": "x"}` becomes
// `{\"token\": \"x\"}`), so bytes that are escaped on their way into a
// line are masked before.

// `bytes` masked, then C-escaped so that the line stays valid UTF-8.
std::string MaskedCEscape(absl::string_view bytes) {
  std::string masked(bytes);
  Instrumentation::ScrubSecrets(&masked);
  return absl::CEscape(masked);
}

void MaskUnknownFields(google::protobuf::UnknownFieldSet* fields) {
  using google::protobuf::UnknownField;
  for (int i = 0; i < fields->field_count(); ++i) {
    UnknownField* field = fields->mutable_field(i);
    if (field->type() == UnknownField::TYPE_LENGTH_DELIMITED) {
      Instrumentation::ScrubSecrets(field->mutable_length_delimited());
    } else if (field->type() == UnknownField::TYPE_GROUP) {
      MaskUnknownFields(field->mutable_group());
    }
  }
}

// Masks every text and bytes field of `message`, nested messages and
// unknown fields included.
void MaskStringFields(google::protobuf::Message* message) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* reflection = message->GetReflection();
  MaskUnknownFields(reflection->MutableUnknownFields(message));
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(*message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(*message, field); ++i) {
          std::string value =
              reflection->GetRepeatedString(*message, field, i);
          Instrumentation::ScrubSecrets(&value);
          reflection->SetRepeatedString(message, field, i, std::move(value));
        }
      } else {
        std::string value = reflection->GetString(*message, field);
        Instrumentation::ScrubSecrets(&value);
        reflection->SetString(message, field, std::move(value));
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(*message, field); ++i) {
          MaskStringFields(
              reflection->MutableRepeatedMessage(message, field, i));
        }
      } else {
        MaskStringFields(reflection->MutableMessage(message, field));
      }
    }
  }
}

// The text format of `message` with its text and bytes masked first: the
// format escapes quotes and control bytes.
std::string MaskedDebugString(const google::protobuf::Message& message) {
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  MaskStringFields(copy.get());
  return copy->DebugString();
}

class CheckinDelegate : public internal::PostHttpDelegate {
 public:
  using Callback = std::function<void(Status, const QmxCredentials&)>;

  CheckinDelegate(NetworkDelegate* network_delegate,
                  MetricsDelegate* metrics_delegate, Callback callback)
      : PostHttpDelegate(network_delegate, metrics_delegate,
                         ZvtConnection::kCheckinBody),
        callback_(std::move(callback)) {}
  ~CheckinDelegate() override = default;

 private:
  void OnResponseComplete(Status transport_status, int http_code,
                          std::string body) override {
    if (transport_status != orvel::ds::SUCCESS) {
      callback_(transport_status, QmxCredentials());
      return;
    }
    // The reply carries the device's security token: the logger masks the
    // JSON members whose name ends in "token".
    if (http_code != 200 && http_code != 201) {
      ZERIN_LOG_ERROR("Failed to checkin with error code %d: %s", http_code,
                      body.c_str());
      callback_(orvel::ds::INVALID_ARGUMENT, QmxCredentials());
      return;
    }
    Json::Value reply;
    if (!ParseJson(body, &reply)) {
      ZERIN_LOG_ERROR("Failed to parse checkin json: %s", body.c_str());
      callback_(orvel::ds::INVALID_ARGUMENT, QmxCredentials());
      return;
    }
    // A reply that is no object, or whose members are arrays or objects,
    // gives no usable text and counts as missing values.
    std::string client_id, security_token, version_info;
    internal::JsonMemberAsText(reply, "sorvik_id", &client_id);
    internal::JsonMemberAsText(reply, "security_token", &security_token);
    internal::JsonMemberAsText(reply, "version_info", &version_info);
    if (client_id.empty() || security_token.empty() || version_info.empty()) {
      ZERIN_LOG_ERROR(
          "sorvik_id, security_token or version_info missing from checkin: %s",
          body.c_str());
      callback_(orvel::ds::INVALID_ARGUMENT, QmxCredentials());
      return;
    }
    QmxCredentials credentials;
    credentials.set_client_id(client_id);
    credentials.set_security_token(security_token);
    credentials.set_version_info(version_info);
    callback_(orvel::ds::SUCCESS, credentials);
  }

  Callback callback_;
};

// The registration, or with `unregister` its deletion.
class RegisterDelegate : public internal::PostHttpDelegate {
 public:
  using Callback = std::function<void(Status, const QmxToken&)>;

  RegisterDelegate(NetworkDelegate* network_delegate,
                   MetricsDelegate* metrics_delegate, std::string body,
                   bool unregister, Callback callback)
      : PostHttpDelegate(network_delegate, metrics_delegate, std::move(body)),
        unregister_(unregister),
        callback_(std::move(callback)) {}
  ~RegisterDelegate() override = default;

 private:
  void OnResponseComplete(Status transport_status, int http_code,
                          std::string body) override {
    if (transport_status != orvel::ds::SUCCESS) {
      callback_(transport_status, QmxToken());
      return;
    }
    if (unregister_ && http_code != 200 && http_code != 201) {
      const Status status = internal::DeletionReplyStatus(http_code);
      if (status == orvel::ds::SUCCESS) {
        ZERIN_LOG_INFO(
            "QMX registration to delete not found (error code %d), nothing "
            "to delete",
            http_code);
      } else {
        ZERIN_LOG_ERROR(
            "Failed to delete QMX registration with error code %d: %s",
            http_code, internal::MaskRegisterReply(body).c_str());
      }
      callback_(status, QmxToken());
      return;
    }
    if (http_code != 200 && http_code != 201) {
      ZERIN_LOG_ERROR("Failed to get register QMX token with error code %d: %s",
                      http_code, internal::MaskRegisterReply(body).c_str());
      // Refused credentials are an authentication failure, which makes the
      // manager replace them; anything else is a bad reply.
      callback_(http_code == 401 || http_code == 403
                    ? orvel::ds::AUTH_ERROR
                    : orvel::ds::INVALID_ARGUMENT,
                QmxToken());
      return;
    }
    std::string value;
    if (!internal::ParseRegisterReply(body, &value)) {
      ZERIN_LOG_ERROR("Failed to get register QMX token from response: %s",
                      internal::MaskRegisterReply(body).c_str());
      callback_(orvel::ds::INVALID_ARGUMENT, QmxToken());
      return;
    }
    QmxToken token;
    token.set_value(value);
    token.set_creation_time_ms(GetWallTimeMillis());
    callback_(orvel::ds::SUCCESS, token);
  }

  const bool unregister_;
  Callback callback_;
};

// Reads the downstream body and hands each message on.
class ConnectDelegate : public internal::DownstreamHttpDelegate {
 public:
  using DownstreamHttpDelegate::DownstreamHttpDelegate;
  ~ConnectDelegate() override = default;

  void OnStreamChunk(ChunkedBuffer&& buffer) override {
    if (body_ignored_) return;
    for (const Buffer& chunk : buffer) {
      const auto result = reader_.Append(
          chunk.data(), static_cast<size_t>(chunk.size()),
          [this](const StreamBody& body) {
            ZERIN_LOG_FINE("Got stream body: %s",
                           MaskedDebugString(body).c_str());
            for (const std::string& entry : body.messages()) {
              ProcessMessage(entry);
            }
          });
      if (result != internal::StreamBodyReader::Result::kOk) {
        OnUnusableBody(result);
        return;
      }
    }
  }

  void OnStreamEnd(Status transport_status) override {
    if (transport_status != orvel::ds::SUCCESS) {
      Fail(transport_status);
    } else if (response_status() != orvel::ds::SUCCESS) {
      Fail(response_status());
    } else {
      // Every clean end of the stream is a drain.
      ZERIN_LOG_FINE("Got successful response, draining connection.");
      Drain();
    }
  }

 private:
  void ProcessMessage(const std::string& entry) {
    ConnectDownstreamResponse response;
    if (!response.ParseFromString(entry)) {
      // The entry's bytes are not text: escape them so that the line stays
      // valid UTF-8.
      ZERIN_LOG_ERROR("Wrong message format, ignoring: %s",
                      MaskedCEscape(absl::string_view(entry.c_str())).c_str());
      return;
    }
    if (!response.has_message()) {
      ZERIN_LOG_FINE("Got empty message, ignoring: %s",
                     MaskedDebugString(response).c_str());
      return;
    }
    ZERIN_LOG_FINE("Got message: %s", MaskedDebugString(response).c_str());
    const auto& message = response.message();
    Json::Value data;  // null unless the message carries data
    for (const auto& entry_pair : message.data()) {
      data[entry_pair.first] = entry_pair.second;
    }
    DeliverMessage(message.message_id(), message.topic(), data);
  }

  // The reader refused the body. An established stream is cut at once,
  // with a failure the retry policy counts whatever the host reports for
  // the cancelled request: what follows the refused bytes can never be
  // read, and the service sends what it holds again on the next stream. The
  // body of a refused reply (an error page, say) is only dropped, so that
  // the end reports the mapped response code.
  void OnUnusableBody(internal::StreamBodyReader::Result result) {
    if (response_status() != orvel::ds::SUCCESS) {
      body_ignored_ = true;
      return;
    }
    if (result == internal::StreamBodyReader::Result::kTooBig) {
      ZERIN_LOG_ERROR("Message size too big, cancel connection request");
      Cut(orvel::ds::RESPONSE_TOO_LARGE_ERROR);
    } else {
      // Names the field and its fault, never its bytes.
      ZERIN_LOG_ERROR("Unreadable stream body, cancel connection request: %s",
                      reader_.problem().c_str());
      Cut(orvel::ds::GENERIC_ERROR);
    }
  }

  internal::StreamBodyReader reader_;  // holds the bytes of an incomplete field
  // Set when the rest of a refused reply's body is dropped unread.
  bool body_ignored_ = false;
};

}  // namespace

std::unique_ptr<internal::QmxImplementation> ZvtConnection::Create(
    const std::string& web_api_key, const std::string& app_identifier,
    const std::string& authorized_entity,
    const std::string& connection_base_uri, const std::string& checkin_base_uri,
    const std::string& registration_base_uri, int64_t token_ttl_secs,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    HttpClient* http_client) {
  return std::make_unique<ZvtConnection>(
      web_api_key, app_identifier, authorized_entity, connection_base_uri,
      checkin_base_uri, registration_base_uri, token_ttl_secs, network_delegate,
      metrics_delegate, http_client);
}

ZvtConnection::ZvtConnection(
    const std::string& web_api_key, const std::string& app_identifier,
    const std::string& authorized_entity,
    const std::string& connection_base_uri, const std::string& checkin_base_uri,
    const std::string& registration_base_uri, int64_t token_ttl_secs,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    HttpClient* http_client)
    : web_api_key_(web_api_key),
      app_identifier_(app_identifier),
      sender_(authorized_entity),
      connection_base_uri_(connection_base_uri),
      checkin_base_uri_(checkin_base_uri),
      registration_base_uri_(registration_base_uri),
      ack_url_(connection_base_uri + kAckPath),
      // Unsigned arithmetic: a lifetime out of range wraps instead of being
      // undefined.
      token_lifetime_ms_(
          static_cast<int64_t>(static_cast<uint64_t>(token_ttl_secs) * 1000u)),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      http_client_(http_client) {}

bool ZvtConnection::CanReuseAuthData(const QmxAuthData& auth_data) {
  if (!HasAllCredentials(auth_data.credentials) ||
      auth_data.token.value().empty()) {
    return false;
  }
  // Unsigned addition, as the sum may leave the range of int64.
  const int64_t expiry = static_cast<int64_t>(
      static_cast<uint64_t>(auth_data.token.creation_time_ms()) +
      static_cast<uint64_t>(token_lifetime_ms_));
  return GetWallTimeMillis() < expiry;
}

void ZvtConnection::Initialize(
    const QmxAuthData& partial_auth_data,
    std::function<void(Status, const QmxAuthData&)> callback) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, !CanReuseAuthData(partial_auth_data));

  // Registers with `credentials`; `checked_in` tells whether they come from
  // this call's own check-in.
  auto register_step = [this, callback](const QmxCredentials& credentials,
                                        bool checked_in) {
    const bool sent = Register(
        credentials, /*unregister=*/false,
        [callback, credentials, checked_in](Status status,
                                            const QmxToken& token) {
          QmxAuthData auth_data;
          // Credentials refused right after being issued are not worth a new
          // check-in: without them the manager gives up instead of checking
          // in again at once.
          if (!(status == orvel::ds::AUTH_ERROR && checked_in)) {
            auth_data.credentials = credentials;
          }
          auth_data.token = token;
          callback(status, auth_data);
        });
    if (!sent) {
      // Unusable credentials: reported without them, so that a retry checks
      // the device in afresh.
      callback(orvel::ds::INVALID_ARGUMENT, QmxAuthData());
    }
  };

  if (HasAllCredentials(partial_auth_data.credentials)) {
    ZERIN_LOG_INFO("ZvtConnection checkin credentials already set.");
    register_step(partial_auth_data.credentials, /*checked_in=*/false);
    return;
  }

  RequestContext request = internal::PostRequest(
      checkin_base_uri_ + kCheckinPath, sizeof(kCheckinBody) - 1);
  request.headers.emplace_back("Content-Type", "application/json");
  http_client_->Execute(
      std::move(request),
      std::make_unique<CheckinDelegate>(
          network_delegate_, metrics_delegate_,
          [register_step, callback](Status status,
                                    const QmxCredentials& credentials) {
            if (status == orvel::ds::SUCCESS) {
              ZERIN_LOG_INFO("ZvtConnection checkin success.");
              register_step(credentials, /*checked_in=*/true);
            } else {
              ZERIN_LOG_ERROR("ZvtConnection checkin failure: %s",
                              StatusName(status));
              callback(status, QmxAuthData());
            }
          }));
}

bool ZvtConnection::Register(
    const QmxCredentials& credentials, bool unregister,
    std::function<void(Status, const QmxToken&)> callback) {
  std::string body = internal::ZvtConnectionRegisterBody(
      credentials, app_identifier_, sender_, unregister);
  RequestContext request =
      internal::PostRequest(registration_base_uri_ + kRegisterPath, body.size());
  request.headers.emplace_back("Authorization",
                               "QelLogin " + credentials.client_id() + ":" +
                                   credentials.security_token());
  request.headers.emplace_back("Content-Type",
                               "application/x-www-form-urlencoded");
  if (!HeadersAreSendable(request,
                          unregister ? "unregistration" : "registration")) {
    return false;
  }
  http_client_->Execute(
      std::move(request),
      std::make_unique<RegisterDelegate>(network_delegate_, metrics_delegate_,
                                         std::move(body), unregister,
                                         std::move(callback)));
  return true;
}

void ZvtConnection::Connect(const QmxAuthData& auth_data,
                            std::function<void(Status)> on_connected,
                            std::function<bool()> should_disconnect,
                            MessageCallback on_message,
                            std::function<void()> on_drain,
                            std::function<void(Status)> on_error) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, CanReuseAuthData(auth_data));
  RequestContext request;
  request.http_method = HttpMethod::GET;
  request.url = connection_base_uri_ + kConnectDownstreamPath;
  request.max_idle_seconds = kDownstreamMaxIdleSeconds;
  if (!AddConnectionHeaders(auth_data.credentials, "downstream", &request)) {
    // As a request that failed before any response code.
    on_error(orvel::ds::INVALID_ARGUMENT);
    return;
  }
  http_client_->Execute(
      std::move(request),
      std::make_unique<ConnectDelegate>(
          ZVT_CONNECTION, network_delegate_, metrics_delegate_,
          std::move(on_connected),
          std::move(should_disconnect), std::move(on_message),
          std::move(on_drain), std::move(on_error)));
}

void ZvtConnection::Ack(const QmxAuthData& auth_data,
                        const std::string& message_id, AckCallback callback,
                        AckCancel cancel) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, CanReuseAuthData(auth_data));
  AckRequest ack;
  ack.mutable_ack()->set_message_id(message_id);
  std::string body = ack.SerializeAsString();
  RequestContext request = internal::PostRequest(ack_url_, body.size());
  if (!AddConnectionHeaders(auth_data.credentials, "acknowledgement",
                            &request)) {
    callback(orvel::ds::INVALID_ARGUMENT, AckExchange::kNotSent);
    return;
  }
  http_client_->Execute(
      std::move(request),
      std::make_unique<internal::AckHttpDelegate>(
          ZVT_CONNECTION, network_delegate_, metrics_delegate_,
          std::move(body),
          // The reply of a protobuf service may be binary.
          [](const std::string& reply) { return MaskedCEscape(reply); },
          std::move(callback), std::move(cancel)));
}

bool ZvtConnection::AddConnectionHeaders(const QmxCredentials& credentials,
                                         const char* name,
                                         RequestContext* request) {
  ConnectionHeaders& made = connection_headers_;
  // Not made yet, or made for other credentials.
  if (made.headers.empty() || made.client_id != credentials.client_id() ||
      made.security_token != credentials.security_token() ||
      made.version_info != credentials.version_info()) {
    made.client_id = credentials.client_id();
    made.security_token = credentials.security_token();
    made.version_info = credentials.version_info();
    made.headers.clear();
    made.headers.emplace_back("X-Vand-Api-Key", web_api_key_);
    made.headers.emplace_back("Authorization",
                              internal::MakeCheckinAuthorization(credentials));
    made.headers.emplace_back("Content-Type", "application/x-protobuf");
    made.sendable = HeaderWithLineBreak(made.headers) == nullptr;
  }
  request->headers = made.headers;
  // Checked as they were made: a refusal only looks again to say why.
  return made.sendable || HeadersAreSendable(*request, name);
}

void ZvtConnection::PurgeAuthData(const QmxAuthData& auth_data,
                                  std::function<void(Status)> callback) {
  if (!HasAllCredentials(auth_data.credentials)) {
    callback(orvel::ds::SUCCESS);
    return;
  }
  const bool sent = Register(
      auth_data.credentials, /*unregister=*/true,
      [callback](Status status, const QmxToken&) { callback(status); });
  if (!sent) {
    callback(orvel::ds::INVALID_ARGUMENT);
  }
}

}  // namespace invalidations
}  // namespace zerin
