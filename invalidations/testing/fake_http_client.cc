/*
 * Implements the scripted HTTP client declared in the header. Execute records each request, reads
 * its body from the delegate once, then plays the oldest queued reply if there is one. The Request
 * methods each forward one callback to the delegate, and Complete takes ownership of the delegate
 * so that it is destroyed after OnResponseComplete returns. Play chains these in host order: code,
 * headers, chunks, completion.
 */
#include "invalidations/testing/fake_http_client.h"

#include <cstdint>
#include <vector>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"

namespace zerin {
namespace testing {

void FakeHttpClient::Request::SendCode(int http_code) {
  delegate_->OnResponseCodeReceived(http_code);
}

void FakeHttpClient::Request::SendHeader(const std::string& key,
                                         const std::string& value) {
  delegate_->OnResponseHeaderReceived(key, value);
}

bool FakeHttpClient::Request::SendChunk(const std::string& bytes) {
  return SendChunks({bytes});
}

// All chunks share one ChunkedBuffer and one delegate call. A false answer only marks the request
// cancelled and leaves completion to the caller, as Play does.
bool FakeHttpClient::Request::SendChunks(
    const std::vector<std::string>& chunks) {
  ChunkedBuffer buffer;
  for (const std::string& chunk : chunks) {
    buffer.Append(Buffer(chunk.data(), static_cast<int64_t>(chunk.size())));
  }
  bool answer = delegate_->OnResponseDataChunkReceived(std::move(buffer));
  chunk_answers.push_back(answer);
  if (!answer) cancelled_ = true;
  return answer;
}

bool FakeHttpClient::Request::PollCancel() {
  return delegate_->ShouldCancelRequest();
}

// Call it once per request: afterwards delegate_ is null and completed() is true.
void FakeHttpClient::Request::Complete(orvel::ds::Status transport_status) {
  // Keep the delegate alive through its own completion, which may issue
  // further requests, then drop it as the host does.
  std::unique_ptr<HttpDelegate> delegate = std::move(delegate_);
  delegate->OnResponseComplete(transport_status);
}

void FakeHttpClient::Request::Play(const Reply& reply) {
  if (reply.http_code > 0) SendCode(reply.http_code);
  for (const auto& [key, value] : reply.headers) SendHeader(key, value);
  for (const std::string& chunk : reply.chunks) {
    // A refused chunk stops playback. For chunks {"a","b"} with "a" refused, "b" is never sent and
    // completion gets cancel_status (CANCELLED by default) instead of transport_status.
    if (!SendChunk(chunk)) {
      Complete(reply.cancel_status);
      return;
    }
  }
  Complete(reply.transport_status);
}

void FakeHttpClient::Execute(RequestContext request_context,
                             std::unique_ptr<HttpDelegate> delegate) {
  // Each Request sits behind a unique_ptr, so the reference taken below stays valid if the
  // delegate calls Execute again during Play.
  requests_.push_back(std::make_unique<Request>());
  Request& request = *requests_.back();
  request.context = std::move(request_context);
  request.delegate_ = std::move(delegate);

  if (request.context.has_body_data_sender) {
    int64_t size = request.context.request_body_size;
    // A request_body_size of zero or less gives an empty buffer, so the delegate is asked for zero
    // bytes.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 0);
    uint64_t written = 0;
    if (request.context.has_async_data_reader) {
      // written is read as soon as this call returns, so only a callback run before that fills the
      // body; otherwise the body stays empty.
      request.delegate_->OnRequestDataRequestedAsync(
          buffer.data(), buffer.size(),
          [&written](uint64_t count) { written = count; });
    } else {
      written =
          request.delegate_->OnRequestDataRequested(buffer.data(), buffer.size());
    }
    // Clamps an oversized count: a reported 50 with a 10-byte buffer records 10 bytes.
    if (written > buffer.size()) written = buffer.size();
    request.body.assign(buffer.data(), static_cast<size_t>(written));
  }

  // Replies pair with requests first in, first out; with none queued the request stays open for
  // the test to drive.
  if (!replies_.empty()) {
    Reply reply = std::move(replies_.front());
    replies_.pop_front();
    request.Play(reply);
  }
}

// Leaves headers empty and cancel_status at its default; an empty body still yields one chunk
// call, with an empty string.
FakeHttpClient::Reply ReplyWithBody(int http_code, std::string body,
                                    orvel::ds::Status transport_status) {
  FakeHttpClient::Reply reply;
  reply.http_code = http_code;
  reply.chunks = {std::move(body)};
  reply.transport_status = transport_status;
  return reply;
}

}  // namespace testing
}  // namespace zerin
