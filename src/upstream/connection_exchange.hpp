// One attempt of a request on one connection: the exchange of one protocol, and what the retry
// rule (retry_rule.hpp) needs to know of how the attempt went.
//
// Threading: used only on the thread of the worker whose connection it runs on.
#pragma once

#include "upstream/client.hpp"

namespace qlr::upstream {

class ConnectionExchange : public Exchange {
 public:
  // True when any byte of the answer arrived: a failure after that is the answer, not a request
  // lost to a connection the server was closing.
  virtual bool answer_began() const = 0;
  // True when the connection had carried a complete exchange before this one.
  virtual bool on_reused_connection() const = 0;
  // True when the attempt failed because the upstream let a deadline pass: it had the request,
  // so sending it again would only wait once more.
  bool timed_out() const {
    const std::optional<UpstreamError> e = error();
    return e && (e->kind == ErrorKind::HeadTimeout || e->kind == ErrorKind::BodyTimeout);
  }

  // An attempt is one request: what it took is counted by the exchange that made it.
  ExchangeReport report() const override { return {}; }
};

}  // namespace qlr::upstream
