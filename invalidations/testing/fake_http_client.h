// FakeHttpClient: a scripted host HTTP client for tests of the push service.
//
// Every `Execute` is recorded as a `FakeHttpClient::Request`: its
// `RequestContext` and the body read from the delegate at once (through
// `OnRequestDataRequested`, or `OnRequestDataRequestedAsync` when the context
// asks for an asynchronous reader, with a buffer of `request_body_size`
// bytes). What happens next is up to the test:
//
// - Replies queued with `QueueReply` are played back inside `Execute`, one
//   per request in order, as a host that completes synchronously would:
//
//     FakeHttpClient http;
//     http.QueueReply({200, {}, {R"({"token": "T1"})"}});
//     transport->Initialize(QmxAuthData(), callback);  // completes in here
//     EXPECT_EQ(http.request(0).body, "authorized_entity=...&ttl=60");
//
// - Without a queued reply the request stays open and the test drives its
//   delegate step by step, as a host that answers later would:
//
//     transport->Connect(auth_data, ...);
//     FakeHttpClient::Request& bind = http.last();
//     bind.SendCode(200);
//     EXPECT_TRUE(bind.SendChunk("5\n[...]"));   // the delegate's answer
//     bind.Complete();                           // SUCCESS; drops delegate
//
//   or plays a whole reply at once with `bind.Play(reply)`.
//
// A reply plays the code (unless it is 0 or less), the headers, the chunks
// (each as its own `ChunkedBuffer`), then completes. When a chunk call
// returns false the fake behaves like a host that cancels: it sends no more
// chunks and completes with `Reply::cancel_status` (CANCELLED by default).
// Completing destroys the delegate, as the host does. Requests are kept for
// the fake's lifetime; references to them stay valid when later requests are
// added, so a delegate's completion may issue the next `Execute` from inside.
//
// The fake is single-threaded and checks nothing itself: tests compare
// `request(i).context` and `request(i).body` with what they expect.

#ifndef ZERIN_INVALIDATIONS_TESTING_FAKE_HTTP_CLIENT_H_
#define ZERIN_INVALIDATIONS_TESTING_FAKE_HTTP_CLIENT_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/common/http_client.h"
#include "client/common/http_delegate.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace testing {

class FakeHttpClient : public HttpClient {
 public:
  // One scripted response.
  struct Reply {
    // The status line's code; 0 or less sends none.
    int http_code = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // Body chunks, each delivered as one `OnResponseDataChunkReceived`.
    std::vector<std::string> chunks;
    // The transport status of the completion.
    orvel::ds::Status transport_status = orvel::ds::SUCCESS;
    // The completion status after the delegate asked to cancel.
    orvel::ds::Status cancel_status = orvel::ds::CANCELLED;
  };

  // One executed request and its delegate.
  class Request {
   public:
    RequestContext context;
    // The body that the delegate supplied in `Execute`; empty when the
    // context announces none.
    std::string body;
    // What each `SendChunk` returned, in order.
    std::vector<bool> chunk_answers;

    // True once `Complete` ran (the delegate is gone).
    bool completed() const { return delegate_ == nullptr; }
    // True once a chunk call returned false.
    bool cancelled() const { return cancelled_; }
    // The delegate while the request is open, else null.
    HttpDelegate* delegate() const { return delegate_.get(); }

    void SendCode(int http_code);
    void SendHeader(const std::string& key, const std::string& value);
    // Delivers one chunk; returns the delegate's answer (false: cancel).
    bool SendChunk(const std::string& bytes);
    // Delivers several chunks in one `ChunkedBuffer`.
    bool SendChunks(const std::vector<std::string>& chunks);
    // The delegate's answer to `ShouldCancelRequest`.
    bool PollCancel();
    // Ends the exchange with `transport_status` and destroys the delegate.
    void Complete(orvel::ds::Status transport_status = orvel::ds::SUCCESS);
    // Plays `reply` from the start: code, headers, chunks, completion.
    void Play(const Reply& reply);

   private:
    friend class FakeHttpClient;
    std::unique_ptr<HttpDelegate> delegate_;
    bool cancelled_ = false;
  };

  FakeHttpClient() = default;
  FakeHttpClient(const FakeHttpClient&) = delete;
  FakeHttpClient& operator=(const FakeHttpClient&) = delete;
  ~FakeHttpClient() override = default;

  void Execute(RequestContext request_context,
               std::unique_ptr<HttpDelegate> delegate) override;

  // Queues `reply` for the next `Execute` without a reply of its own.
  void QueueReply(Reply reply) { replies_.push_back(std::move(reply)); }
  size_t queued_replies() const { return replies_.size(); }

  size_t size() const { return requests_.size(); }
  Request& request(size_t index) { return *requests_.at(index); }
  Request& last() { return *requests_.back(); }

 private:
  std::deque<std::unique_ptr<Request>> requests_;
  std::deque<Reply> replies_;
};

// A reply of `http_code` whose body is `body` in one chunk.
FakeHttpClient::Reply ReplyWithBody(
    int http_code, std::string body = "",
    orvel::ds::Status transport_status = orvel::ds::SUCCESS);

}  // namespace testing
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_TESTING_FAKE_HTTP_CLIENT_H_
