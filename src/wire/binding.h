// Binding a signed answer to the request it answers.
//
// The signature over an answer body proves who wrote it, not that it
// answers this request: a recorded answer could be played back to the same
// agent later. Our control plane therefore writes three extra keys into
// every signed answer object: the requesting agent's id, the request's
// nonce and the server's time. Clients that do not know them ignore them.
// An agent that finds them checks them against its request; an answer
// without them is accepted as before, so other control planes still serve.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestrom::wire {

inline constexpr char kBindAgentKey[] = "request_agent_id";
inline constexpr char kBindNonceKey[] = "request_nonce";
inline constexpr char kBindTimeKey[] = "server_time";
// The most an answer's time may differ from the agent's clock.
inline constexpr int64_t kMaxAnswerSkewSeconds = 300;

// Adds the three keys to an answer object (after its own keys).
void BindAnswer(base::Json& answer, const std::string& agent_id, const std::string& nonce,
                int64_t server_time);

// Checks an answer body against the request: no error when the body is not
// a JSON object or carries none of the three keys; otherwise every key must
// be present and match ("answer bound to another agent", "answer bound to
// another request", "answer time %d is %d s away from ours").
base::Error CheckAnswerBinding(std::string_view body, std::string_view agent_id,
                               std::string_view nonce, int64_t now);

}  // namespace kestrom::wire
