#include "wire/binding.h"

#include "base/format.h"

namespace kestrom::wire {

void BindAnswer(base::Json& answer, const std::string& agent_id, const std::string& nonce,
                int64_t server_time) {
  answer[kBindAgentKey] = agent_id;
  answer[kBindNonceKey] = nonce;
  answer[kBindTimeKey] = server_time;
}

base::Error CheckAnswerBinding(std::string_view body, std::string_view agent_id,
                               std::string_view nonce, int64_t now) {
  base::Result<base::Json> doc = base::ParseJson(body);
  if (!doc.ok() || !doc->is_object()) return base::Error();
  const base::Json& j = doc.value();
  const bool has_agent = j.contains(kBindAgentKey);
  const bool has_nonce = j.contains(kBindNonceKey);
  const bool has_time = j.contains(kBindTimeKey);
  if (!has_agent && !has_nonce && !has_time) return base::Error();
  const base::Json* a = has_agent ? &j[kBindAgentKey] : nullptr;
  const base::Json* n = has_nonce ? &j[kBindNonceKey] : nullptr;
  const base::Json* t = has_time ? &j[kBindTimeKey] : nullptr;
  if (a == nullptr || !a->is_string() || a->get<std::string>() != agent_id) {
    return base::Error::New("answer bound to another agent");
  }
  if (n == nullptr || !n->is_string() || n->get<std::string>() != nonce) {
    return base::Error::New("answer bound to another request");
  }
  if (t == nullptr || !t->is_number_integer()) {
    return base::Error::New("answer carries no server time");
  }
  const int64_t when = t->get<int64_t>();
  const int64_t skew = when > now ? when - now : now - when;
  if (skew > kMaxAnswerSkewSeconds) {
    return base::Errorf("answer time %d is %d s away from ours", when, skew);
  }
  return base::Error();
}

}  // namespace kestrom::wire
