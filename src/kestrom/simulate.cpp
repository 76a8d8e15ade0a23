// The "simulate" console command: a dry run of detection with synthetic
// failed RDP logons through the real engine, protector and firewall.
#include <cstdio>
#include <memory>
#include <set>

#include "base/context.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/netip.h"
#include "base/util.h"
#include "engine/engine.h"
#include "events_core/address.h"
#include "events_core/event.h"
#include "firewall/manager.h"
#include "kestrom/roles.h"
#include "runtime/protector.h"

namespace kestrom::app {

namespace {

void Print(const std::string& text, FILE* stream) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

// The ranges in `after` that are not in `before`, in `after`'s order.
std::vector<std::string> Added(const std::vector<std::string>& before,
                               const std::vector<std::string>& after) {
  std::set<std::string> had(before.begin(), before.end());
  std::vector<std::string> out;
  for (const std::string& range : after) {
    if (had.count(range) == 0) out.push_back(range);
  }
  return out;
}

}  // namespace

int cmdSimulate(const std::vector<std::string>& args) {
  std::string ip;
  int64_t attempts = 0;
  base::FlagSet flags("simulate", [](const std::string& s) { Print(s, stderr); });
  flags.String(&ip, "ip", "203.0.113.10", "attacker source IP");
  flags.Int(&attempts, "attempts", 6, "number of failed logons to replay");
  if (!flags.Parse(args).ok()) return 2;

  auto engine = engine::Engine::New(nullptr, engine::DefaultPolicy());
  auto fw = std::make_shared<firewall::Manager>();
  fw->SetPorts(events::kServiceRDP, {3389});
  base::Logf logf([](const std::string& line) { Print(line + "\n", stdout); });

  // The block rules already on the port (the service's bans) become engine
  // bans first, so that the write below adds the simulated ban to them
  // instead of replacing them.
  {
    auto [read_ctx, cancel_read] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
    firewall::ReadResult existing = fw->ReadBans(read_ctx, events::kServiceRDP);
    for (const std::string& range : existing.addresses) engine->AdoptBan(range, events::kServiceRDP);
    cancel_read();
  }
  const std::vector<std::string> adopted = engine->BannedCIDRs(events::kServiceRDP);

  runtime::Protector protector(engine, fw, nullptr, logf);
  int64_t now = base::NowUnix();
  std::vector<events::Event> list;
  for (int64_t i = 0; i < attempts; ++i) {
    list.push_back(events::Event{ip, events::kServiceRDP, 10, now});
  }
  auto source = std::make_shared<events::SyntheticSource>("rdp", std::move(list));
  protector.AddSource(source);

  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  (void)protector.Run(ctx);
  cancel();
  // The replay's deadline bounds the replay, not the firewall write it
  // queued: a write cut short between its deletes and its adds would leave
  // the port without the bans it must keep. Each tool launch is bounded on
  // its own.
  (void)protector.Flush(base::Context());

  // Only what this run banned: the adopted bans are the service's, and a
  // run that bans nothing must say so however often it is repeated.
  std::vector<std::string> banned = Added(adopted, engine->BannedCIDRs(events::kServiceRDP));
  Print(base::Sprintf("simulation complete: %d attempts from %s -> banned CIDRs: %v\n", attempts,
                      ip, banned),
        stdout);
  if (!banned.empty()) return 0;
  // Failures from inside a ban already in force count as repeats and make
  // no new ban; say so, or the line below would mislead.
  if (auto addr = base::IPAddr::Parse(events::NormalizeIP(ip)); addr && attempts > 0) {
    for (const std::string& range : adopted) {
      auto net = base::IPPrefix::Parse(range);
      if (net && net->Contains(*addr)) {
        Print(base::Sprintf("%s already lies inside the existing ban %s\n",
                            base::TrimSpace(ip), range),
              stdout);
        break;
      }
    }
  }
  Print("no ban produced (attempts below threshold)\n", stdout);
  return 1;
}

}  // namespace kestrom::app
