// The "simulate" console command: synthetic failed RDP logons through the
// real engine, protector and firewall. Not a dry run: the ban it provokes
// is written to the real firewall rules (added to the existing ones of its
// port, which it adopts first).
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
#include "events/nla_correlator.h"
#include "events/parsers.h"
#include "firewall/com.h"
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

// Text placed inside a rendered record, escaped as EvtRender escapes it.
std::string XMLText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The attempts as a server with Network Level Authentication logs them:
// per attempt a Security 4625 without address (logon type 3) and an
// RdpCoreTS event 140 naming the client, read through the real parsers and
// the correlator the service uses.
std::vector<events::Event> NLAReplay(const std::string& ip, int64_t attempts, int64_t now) {
  events::NLACorrelator correlator;
  std::vector<events::Event> out;
  for (int64_t i = 0; i < attempts; ++i) {
    const std::string security =
        "<Event><System><Provider Name='Microsoft-Windows-Security-Auditing'/>"
        "<EventID>4625</EventID><EventRecordID>" + std::to_string(1000 + i) +
        "</EventRecordID><Channel>Security</Channel></System><EventData>"
        "<Data Name='LogonType'>3</Data><Data Name='IpAddress'>-</Data></EventData></Event>";
    const std::string core =
        std::string("<Event><System><Provider Name='") + events::kRDPCoreProvider +
        "'/><EventID>140</EventID><EventRecordID>" + std::to_string(5000 + i) +
        "</EventRecordID></System><EventData><Data Name='IPString'>" + XMLText(ip) +
        "</Data></EventData></Event>";
    if (auto ev = events::ParseRDP4625(security, now);
        ev && correlator.AdmitRecord(events::NLACorrelator::Origin::kSecurity4625,
                                     events::RecordID(security), ev->IP, now)) {
      out.push_back(*ev);
    }
    if (auto ev = events::ParseRDP140(core, now);
        ev && correlator.AdmitRecord(events::NLACorrelator::Origin::kRDPCore140,
                                     events::RecordID(core), ev->IP, now)) {
      out.push_back(*ev);
    }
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
  bool nla = false;
  flags.Bool(&nla, "nla", false,
             "replay as Network Level Authentication logs it: event 140 with the address, "
             "4625 without");
  if (!flags.Parse(args).ok()) return 2;

  auto engine = engine::Engine::New(nullptr, engine::DefaultPolicy());
  base::Logf logf([](const std::string& line) { Print(line + "\n", stdout); });
  auto fw = std::make_shared<firewall::Manager>(firewall::SystemApplier(logf, {}));
  fw->SetPorts(events::kServiceRDP, {3389});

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
  if (nla) {
    list = NLAReplay(ip, attempts, now);
    Print(base::Sprintf("nla: %d attempts logged as event 140 with the address and 4625 without; "
                        "%d counted\n",
                        attempts, list.size()),
          stdout);
  } else {
    for (int64_t i = 0; i < attempts; ++i) {
      list.push_back(events::Event{ip, events::kServiceRDP, 10, now});
    }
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
