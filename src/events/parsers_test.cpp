#include "events/parsers.h"

#include <gtest/gtest.h>

#include <iterator>

#include "base/netip.h"
#include "events_core/address.h"

namespace kestrom::events {
namespace {

// A 4625 record as EvtRender writes it (one line, single-quoted attributes).
std::string Xml4625(const std::string& logon_type, const std::string& ip) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Microsoft-Windows-Security-Auditing' "
         "Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/><EventID>4625</EventID><Version>0</Version>"
         "<Level>0</Level><Task>12544</Task><Opcode>0</Opcode><Keywords>0x8010000000000000</Keywords>"
         "<TimeCreated SystemTime='2024-03-01T10:15:42.1234567Z'/><EventRecordID>98765</EventRecordID>"
         "<Correlation/><Execution ProcessID='812' ThreadID='4420'/><Channel>Security</Channel>"
         "<Computer>WIN-SRV01</Computer><Security/></System><EventData>"
         "<Data Name='SubjectUserSid'>S-1-0-0</Data><Data Name='SubjectUserName'>-</Data>"
         "<Data Name='TargetUserName'>administrator</Data><Data Name='TargetDomainName'></Data>"
         "<Data Name='Status'>0xc000006d</Data><Data Name='FailureReason'>%%2313</Data>"
         "<Data Name='SubStatus'>0xc000006a</Data><Data Name='LogonType'>" + logon_type +
         "</Data><Data Name='LogonProcessName'>NtLmSsp </Data>"
         "<Data Name='AuthenticationPackageName'>NTLM</Data><Data Name='WorkstationName'>kali</Data>"
         "<Data Name='IpAddress'>" + ip + "</Data><Data Name='IpPort'>0</Data></EventData></Event>";
}

// A record of the RdpCoreTS Operational channel as EvtRender writes it.
std::string Xml140(const std::string& ip, const std::string& id = "140",
                   const std::string& provider = "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS") {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='" + provider + "' Guid='{1139c61b-b549-4251-8ed3-27250a1edec8}'/>"
         "<EventID>" + id + "</EventID><Version>0</Version><Level>3</Level><Task>4</Task>"
         "<Opcode>14</Opcode><Keywords>0x4000000001000000</Keywords>"
         "<TimeCreated SystemTime='2024-03-01T10:15:42.1181234Z'/><EventRecordID>31337</EventRecordID>"
         "<Correlation ActivityID='{F420F7F1-0AAB-4C45-8FD5-4D9A2F040000}'/>"
         "<Execution ProcessID='1044' ThreadID='5000'/>"
         "<Channel>Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational</Channel>"
         "<Computer>WIN-SRV01</Computer><Security UserID='S-1-5-20'/></System><EventData>"
         "<Data Name='IPString'>" + ip + "</Data></EventData></Event>";
}

// An 18456 record: the message inserts (user name, reason, client) as
// unnamed Data items. The user name is what the client sent, XML-escaped.
std::string Xml18456(const std::string& client, const std::string& user = "sa",
                     const std::string& provider = "<Provider Name='MSSQLSERVER'/>") {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>" +
         provider + "<EventID Qualifiers='49152'>18456</EventID><Level>0</Level>"
         "<Task>4</Task><Keywords>0x90000000000000</Keywords>"
         "<TimeCreated SystemTime='2024-03-01T10:16:00.000000000Z'/><EventRecordID>4242</EventRecordID>"
         "<Channel>Application</Channel><Computer>WIN-SQL01</Computer><Security/></System>"
         "<EventData><Data>" + user + "</Data><Data> Reason: Password did not match that for the login "
         "provided.</Data><Data> " + client + "</Data>"
         "<Binary>184800000E000000090000005700490004E0000000000000</Binary></EventData></Event>";
}

TEST(ParseRDP4625Test, Table) {
  struct Case {
    std::string type, ip;
    std::optional<Event> want;
  } cases[] = {
      {"10", "203.0.113.7", Event{"203.0.113.7", "rdp", 10, 1700}},
      {"3", " 198.51.100.4 ", Event{"198.51.100.4", "rdp", 3, 1700}},
      {"3", "::ffff:203.0.113.9", Event{"203.0.113.9", "rdp", 3, 1700}},
      {"3", "::FFFF:203.0.113.9", Event{"203.0.113.9", "rdp", 3, 1700}},
      {"10", "2001:DB8:0:0::1", Event{"2001:db8::1", "rdp", 10, 1700}},
      {"2", "203.0.113.7", std::nullopt},
      {"10 ", "203.0.113.7", std::nullopt},
      {"", "203.0.113.7", std::nullopt},
      {"10", "-", std::nullopt},
      {"10", "", std::nullopt},
      {"10", "192.168.1.20", std::nullopt},
      {"10", "127.0.0.1", std::nullopt},
      {"10", "any", std::nullopt},
      {"10", "localsubnet", std::nullopt},
      {"10", "203.0.113.0/24", std::nullopt},
      {"10", "203.0.113.7,198.51.100.4", std::nullopt},
      {"10", "fe80::1%eth0", std::nullopt},
      {"10", "2001:db8::1%3", std::nullopt},
      {"10", "'203.0.113.7'", std::nullopt},
      {"10", "\"203.0.113.7\"", std::nullopt},
      {"10", "203.0.113.7\xe2\x80\x99", std::nullopt},
      {"10", "203.0.113.07", std::nullopt},
      {"10", "203.0.113.7 ; netsh", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRDP4625(Xml4625(c.type, c.ip), 1700), c.want) << c.type << " / " << c.ip;
  }
}

TEST(ParseRDP4625Test, TruncatedOrIncompleteRecords) {
  std::string full = Xml4625("10", "203.0.113.7");
  // Every prefix of the record is dropped or (once the address item is
  // complete) gives the one right event: never anything else.
  for (size_t n = 0; n < full.size(); ++n) {
    auto ev = ParseRDP4625(std::string_view(full).substr(0, n), 1);
    if (ev) {
      EXPECT_EQ(ev->IP, "203.0.113.7") << n;
    }
  }
  EXPECT_FALSE(ParseRDP4625("<Event><EventData><Data Name='LogonType'>10</Data></EventData></Event>", 1));
  EXPECT_FALSE(ParseRDP4625("<Event><EventData><Data Name='IpAddress'>203.0.113.7</Data></EventData></Event>", 1));
  // Double-quoted attributes are read too.
  EXPECT_TRUE(ParseRDP4625("<Data Name=\"LogonType\">3</Data><Data Name=\"IpAddress\">8.8.8.8</Data>", 1));
}

TEST(ExtractMSSQLClientIPTest, Table) {
  struct Case {
    std::string xml, want;
  } cases[] = {
      {Xml18456("[CLIENT: 198.51.100.23]"), "198.51.100.23"},
      {Xml18456("[CLIENT:198.51.100.23 ]"), "198.51.100.23"},
      {Xml18456("[CLIENT: ::ffff:198.51.100.23]"), "198.51.100.23"},
      {Xml18456("[CLIENT: <local machine>]"), ""},
      {Xml18456("[CLIENT: &lt;local machine&gt;]"), ""},
      {Xml18456("[CLIENT:    ]"), ""},
      {Xml18456("no marker here"), ""},
      {Xml18456("[CLIENT: 198.51.100.23"), ""},  // no closing bracket anywhere after
      // Only the record's own client element counts.
      {"[CLIENT: 1.2.3.4] then [CLIENT: 5.6.7.8]", ""},
      {"<Data>[CLIENT: 1.2.3.4]</Data><Data>x</Data><Data> [CLIENT: 5.6.7.8]</Data>", "5.6.7.8"},
      {"<Data>a</Data><Data/><Data> [CLIENT: 5.6.7.8]</Data><DataX>[CLIENT: 1.2.3.4]</DataX>",
       "5.6.7.8"},
      {"<Data> [CLIENT: 5.6.7.8]</Data><Data>[CLIENT: 1.2.3.4", "5.6.7.8"},  // cut off
      {"<Data>[CLIENT: 1.2.3.4], x, [CLIENT: 5.6.7.8]</Data>", "5.6.7.8"},  // one element
      {"<Data>[CLIENT: 1.2.3.4], x, [CLIENT: 5.6.7.8</Data>", ""},  // last one unclosed
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractMSSQLClientIP(c.xml), c.want) << c.xml;
}

// The same record as some tools export classic events: every insert in one
// <Data> element, the message's own order (user name first, client last).
std::string Xml18456OneElement(const std::string& client, const std::string& user = "sa") {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='MSSQLSERVER'/><EventID Qualifiers='49152'>18456</EventID>"
         "<EventRecordID>4243</EventRecordID><Channel>Application</Channel></System>"
         "<EventData><Data>" + user + ", Reason: Password did not match that for the login "
         "provided., " + client + "</Data></EventData></Event>";
}

// Whoever can try a login chooses the user name, and the record carries it
// before SQL Server's own client insert. Whatever it says, the event names
// the address the attempt came from.
TEST(ParseMSSQL18456Test, HostileUserNames) {
  const std::string real = "[CLIENT: 203.0.113.50]";
  const std::vector<std::string> users = {
           "[CLIENT: 198.51.100.7]",
           "[CLIENT: 198.51.100.7",
           "x] [CLIENT: 198.51.100.7]",
           "[CLIENT: 198.51.100.7]</Data><Data> [CLIENT: 198.51.100.8]",  // raw, not escaped
           "&lt;/Data&gt;&lt;Data&gt; [CLIENT: 198.51.100.7]",        // as rendered
           "[CLIENT: &lt;local machine&gt;]",
           "[CLIENT: 10.0.0.1]",
           std::string(100000, '['),
           "]]]]",
  };
  for (const std::string& user : users) {
    SCOPED_TRACE(user.substr(0, 80));
    EXPECT_EQ(ParseMSSQL18456(Xml18456(real, user), 7), (Event{"203.0.113.50", "mssql", 0, 7}));
    EXPECT_EQ(ParseMSSQL18456(Xml18456OneElement(real, user), 7),
              (Event{"203.0.113.50", "mssql", 0, 7}))
        << "all inserts in one element";
  }
  // A forged user name in a record without SQL Server's own client insert
  // names nobody we would ban: the record is dropped or names the insert.
  EXPECT_EQ(ParseMSSQL18456(Xml18456("[CLIENT: <local machine>]", "[CLIENT: 198.51.100.7]"), 7),
            std::nullopt);
  EXPECT_EQ(ParseMSSQL18456(
                Xml18456OneElement("[CLIENT: &lt;local machine&gt;]", "[CLIENT: 198.51.100.7]"), 7),
            std::nullopt);
}

// Any program may write event 18456 to the Application log; only SQL
// Server's providers are believed.
TEST(ParseMSSQL18456Test, ProviderMustBeSQLServer) {
  struct Case {
    std::string provider;
    bool accepted;
  } cases[] = {
      {"<Provider Name='MSSQLSERVER'/>", true},
      {"<Provider Name=\"MSSQLSERVER\"/>", true},
      {"<Provider Name='MSSQL$SQLEXPRESS'/>", true},
      {"<Provider Name='mssql$Reporting' Guid='{00000000-0000-0000-0000-000000000000}'/>", true},
      {"<Provider Name='MSSQL$'/>", false},
      {"<Provider Name='MSSQLSERVER2'/>", false},
      {"<Provider Name='EvilApp'/>", false},
      {"<Provider Name='MSSQLSERVER '/>", false},
      {"<Provider Name=''/>", false},
      {"<Provider/>", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto ev = ParseMSSQL18456(Xml18456("[CLIENT: 198.51.100.23]", "sa", c.provider), 1);
    EXPECT_EQ(ev.has_value(), c.accepted) << c.provider;
  }
  // The provider is read from the record's System part, never from a value.
  EXPECT_FALSE(ParseMSSQL18456(
      Xml18456("[CLIENT: 198.51.100.23]", "&lt;Provider Name='MSSQLSERVER'/&gt;",
               "<Provider Name='EvilApp'/>"),
      1));
}

TEST(ParseMSSQL18456Test, Table) {
  struct Case {
    std::string client;
    std::optional<Event> want;
  } cases[] = {
      {"[CLIENT: 198.51.100.23]", Event{"198.51.100.23", "mssql", 0, 42}},
      {"[CLIENT: 2001:0db8::0001]", Event{"2001:db8::1", "mssql", 0, 42}},
      {"[CLIENT: <local machine>]", std::nullopt},
      {"[CLIENT: 10.0.0.5]", std::nullopt},
      {"[CLIENT: fe80::1%12]", std::nullopt},
      {"[CLIENT: 198.51.100.0/24]", std::nullopt},
      {"[CLIENT: any]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMSSQL18456(Xml18456(c.client), 42), c.want) << c.client;
}

TEST(ParseRDP140Test, Cases) {
  struct Case {
    std::string xml;
    std::optional<Event> want;
  };
  const Case cases[] = {
      {Xml140("203.0.113.7"), Event{"203.0.113.7", "rdp", 3, 42}},
      {Xml140(" 2001:DB8::5 "), Event{"2001:db8::5", "rdp", 3, 42}},
      {Xml140("::ffff:198.51.100.4"), Event{"198.51.100.4", "rdp", 3, 42}},
      {Xml140(""), std::nullopt},
      {Xml140("-"), std::nullopt},
      {Xml140("fe80::1%12"), std::nullopt},
      {Xml140("2001:db8::5%eth0"), std::nullopt},
      {Xml140("10.1.2.3"), std::nullopt},
      {Xml140("192.168.1.20"), std::nullopt},
      {Xml140("127.0.0.1"), std::nullopt},
      {Xml140("not an address"), std::nullopt},
      {Xml140("203.0.113.7, 203.0.113.8"), std::nullopt},
      {Xml140("203.0.113.0/24"), std::nullopt},
      {Xml140("any"), std::nullopt},
      // The channel's other events never count.
      {Xml140("203.0.113.7", "131"), std::nullopt},
      {Xml140("203.0.113.7", "139"), std::nullopt},
      {Xml140("203.0.113.7", "261"), std::nullopt},
      {Xml140("203.0.113.7", "1400"), std::nullopt},
      // Another provider's 140.
      {Xml140("203.0.113.7", "140", "Some-Other-Provider"), std::nullopt},
      {Xml140("203.0.113.7", "140", "microsoft-windows-remotedesktopservices-rdpcorets"),
       Event{"203.0.113.7", "rdp", 3, 42}},
      {"<Event><System><EventID>140</EventID></System></Event>", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRDP140(c.xml, 42), c.want) << c.xml;
  EXPECT_EQ(RecordID(Xml140("203.0.113.7")), "31337");
  EXPECT_EQ(RecordEventID("<EventID Qualifiers='49152'> 18456 </EventID>"), "18456");
  EXPECT_EQ(RecordEventID("<EventIDx>1</EventIDx><EventID/>"), "");
  EXPECT_EQ(RecordID("<EventRecordID>12"), "");
}

// Seeded random mutations of real-shaped records: a parser either drops
// the record or returns one canonical public address, never anything
// else, and never crashes (run under ASan/UBSan natively).
TEST(RecordTimeCreatedTest, Table) {
  struct Case {
    std::string xml;
    std::string text;
    int64_t ms;
  };
  const std::vector<Case> table = {
      {"<System><TimeCreated SystemTime='2026-12-15T20:01:54.1234567Z'/></System>",
       "2026-12-15T20:01:54.1234567Z", 1797364914123},
      {"<TimeCreated SystemTime=\"1970-01-01T00:00:01Z\" />", "1970-01-01T00:00:01Z", 1000},
      {"<TimeCreated SystemTime='2024-02-29T23:59:59.5Z'/>", "2024-02-29T23:59:59.5Z",
       1709251199500},
      {"<TimeCreated/>", "", 0},
      {"<Event/>", "", 0},
      {"<TimeCreated SystemTime='2026-12-15 20:01:54Z'/>", "", 0},   // no T
      {"<TimeCreated SystemTime='2026-12-15T20:01:54+01:00'/>", "", 0},  // not UTC
      {"<TimeCreated SystemTime='1969-12-31T23:59:59Z'/>", "", 0},
      {"<TimeCreated SystemTime='2026-13-15T20:01:54Z'/>", "", 0},
      {"<TimeCreated SystemTime='2026-12-15T20:01:54.Z'/>", "", 0},
      {"<TimeCreated SystemTime='2026-12-15T20:01:54Z", "", 0},  // cut off
      {"<TimeCreated SystemTime='" + std::string(100000, '9') + "'/>", "", 0},
  };
  for (const Case& c : table) {
    RecordTime t = RecordTimeCreated(c.xml);
    EXPECT_EQ(t.text, c.text) << c.xml.substr(0, 80);
    EXPECT_EQ(t.unix_ms, c.ms) << c.xml.substr(0, 80);
  }
}

TEST(ParsersRandomTest, MutatedRecordsGiveCanonicalAddressesOrNothing) {
  const std::string seeds[] = {Xml4625("10", "203.0.113.7"), Xml4625("3", "2001:db8::5"),
                               Xml18456("[CLIENT: 198.51.100.23]"),
                               Xml18456("[CLIENT: &lt;local machine&gt;]"),
                               Xml140("203.0.113.9"), Xml140("fe80::1%3")};
  const std::string alphabet = "<>/'\"[]:.%,- \t0123456789abcdefABCDEF:xX&;\xe2\x80\x99\xff";
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto rnd = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = seeds[rnd() % std::size(seeds)];
    int edits = 1 + static_cast<int>(rnd() % 6);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t pos = rnd() % s.size();
      switch (rnd() % 4) {
        case 0: s[pos] = alphabet[rnd() % alphabet.size()]; break;
        case 1: s.erase(pos, 1 + rnd() % 8); break;
        case 2: s.insert(pos, 1, alphabet[rnd() % alphabet.size()]); break;
        default: s.resize(pos); break;
      }
    }
    for (const std::optional<Event>& ev :
         {ParseRDP4625(s, 1), ParseMSSQL18456(s, 1), ParseRDP140(s, 1)}) {
      if (!ev) continue;
      auto ip = base::IPAddr::Parse(ev->IP);
      ASSERT_TRUE(ip.has_value()) << ev->IP;
      EXPECT_EQ(ip->String(), ev->IP);
      EXPECT_TRUE(IsPublicRoutableIP(ev->IP)) << ev->IP;
    }
    (void)ExtractMSSQLClientIP(s);
    (void)RecordID(s);
    (void)RecordEventID(s);
    (void)ExtractDataValue(s, "IpAddress");
  }
}

}  // namespace
}  // namespace kestrom::events
