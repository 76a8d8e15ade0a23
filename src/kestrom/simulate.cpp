// The "simulate" console command: a dry run of detection with synthetic
// failed RDP logons through the real engine, protector and firewall.
#include <cstdio>
#include <memory>

#include "base/context.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/netip.h"
#include "base/util.h"
#include "engine/engine.h"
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

// The ranges among `banned` that cover `ip` (none when ip is no address).
std::vector<std::string> Covering(const std::vector<std::string>& banned, const std::string& ip) {
  std::vector<std::string> out;
  auto addr = base::IPAddr::Parse(ip);
  if (!addr) return out;
  for (const std::string& range : banned) {
    auto net = base::IPPrefix::Parse(range);
    if (net && net->Contains(*addr)) out.push_back(range);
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

  std::vector<std::string> banned = Covering(engine->BannedCIDRs(events::kServiceRDP), ip);
  Print(base::Sprintf("simulation complete: %d attempts from %s -> banned CIDRs: %v\n", attempts,
                      ip, banned),
        stdout);
  if (!banned.empty()) return 0;
  Print("no ban produced (attempts below threshold)\n", stdout);
  return 1;
}

}  // namespace kestrom::app
