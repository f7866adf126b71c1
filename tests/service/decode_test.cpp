#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "service/message.hpp"

namespace tessarune::service {
namespace {

using Expected = std::variant<PeerMessage, MessageError>;

Expected alarm(std::uint32_t location, std::uint32_t category, AlarmKind kind, std::string text) {
  return PeerMessage{Alarm{location, category, kind, std::move(text)}};
}
Expected watchdog(std::uint32_t seconds) { return PeerMessage{Watchdog{seconds}}; }

constexpr auto alarm_error = MessageError::AlarmDecodeError;
constexpr auto watchdog_error = MessageError::WatchdogDecodeError;
constexpr auto invalid = MessageError::InvalidInput;
constexpr auto active = AlarmKind::Active;
constexpr auto general = AlarmKind::General;
constexpr auto recover = AlarmKind::Recover;

struct DecodeCase {
  const char* name;
  std::string segment;
  Expected expected;
};

const DecodeCase decode_cases[] = {
    // Classification.
    {"empty segment", "", invalid},
    {"six bytes", "[ZEF W", invalid},
    {"too short for any prefix", "[ZEF", invalid},
    {"lower-case watchdog prefix", "[zef WD 5 ", invalid},
    {"lower-case alarm prefix", "[ZEF rcvalarm,12,3,T,1,x", invalid},
    {"line feed before a valid message", "\n[ZEF WD 5 ", invalid},
    {"plain words", "hello there", invalid},
    {"alarm prefix cut short", "[ZEF RCVALAR,12,3,T,1,x", invalid},

    // Watchdog layout.
    {"watchdog prefix alone", "[ZEF WD", watchdog_error},
    {"watchdog, one space only", "[ZEF WD5", watchdog_error},
    {"watchdog, empty field", "[ZEF WD ", watchdog_error},
    {"watchdog, two spaces give an empty field", "[ZEF WD  5", watchdog_error},
    {"bracket glued to the number", "[ZEF WD 5]", watchdog_error},
    {"watchdog with trailing space", "[ZEF WD 5 ", watchdog(300)},
    {"watchdog, words after the third space", "[ZEF WD 15 x", watchdog(900)},
    {"watchdog at the end of the segment", "[ZEF WD 2", watchdog(120)},
    {"second part only starts with WD", "[ZEF WDX 1", watchdog(60)},
    {"watchdog letter", "[ZEF WD x", watchdog_error},
    {"zero minutes", "[ZEF WD 0 ", watchdog(0)},
    {"largest product below the cap", "[ZEF WD 71582788 ", watchdog(4294967280u)},
    {"product held at the cap", "[ZEF WD 71582789 ", watchdog(4294967295u)},
    {"largest number held at the cap", "[ZEF WD 4294967295", watchdog(4294967295u)},
    {"minutes beyond 32 bits", "[ZEF WD 4294967296 ", watchdog_error},
    {"leading plus", "[ZEF WD +5 ", watchdog(300)},
    {"minus sign", "[ZEF WD -5 ", watchdog_error},
    {"leading zeros", "[ZEF WD 007", watchdog(420)},

    // Alarm layout.
    {"active alarm", "[ZEF RCVALARM,12,3,T,1,Brand hal 2]", alarm(12, 3, active, "Brand hal 2")},
    {"comma inside the text is dropped", "[ZEF RCVALARM,12,3,R,1,Lift, verdieping 4]",
     alarm(12, 3, recover, "Lift verdieping 4")},
    {"general without fifth field", "[ZEF RCVALARM,12,3,A", alarm(12, 3, general, "")},
    {"general with fifth field only", "[ZEF RCVALARM,12,3,A,x", alarm(12, 3, general, "")},
    {"empty sixth field", "[ZEF RCVALARM,12,3,A,x,", alarm(12, 3, general, "")},
    {"only the first kind byte counts (R)", "[ZEF RCVALARM,1,2,Restore,,t",
     alarm(1, 2, recover, "t")},
    {"only the first kind byte counts (T)", "[ZEF RCVALARM,1,2,Tx,,t", alarm(1, 2, active, "t")},
    {"unknown kind", "[ZEF RCVALARM,1,2,X,1,t", alarm_error},
    {"lower-case kind", "[ZEF RCVALARM,1,2,t,1,t", alarm_error},
    {"empty kind", "[ZEF RCVALARM,1,2,,1,t", alarm_error},
    {"nothing after the category comma", "[ZEF RCVALARM,1,2,", alarm_error},
    {"no comma after the category", "[ZEF RCVALARM,1,2", alarm_error},
    {"no comma after the location", "[ZEF RCVALARM,1", alarm_error},
    {"no comma at all", "[ZEF RCVALARM", alarm_error},
    {"no comma, text glued on", "[ZEF RCVALARM 12 3 T", alarm_error},
    {"empty category", "[ZEF RCVALARM,12,,T,1,x", alarm_error},
    {"empty location", "[ZEF RCVALARM,,3,T,1,x", alarm_error},
    {"space before the number", "[ZEF RCVALARM, 12,3,T,1,x", alarm_error},
    {"signed location", "[ZEF RCVALARM,-12,3,T,1,x", alarm_error},
    {"plus sign and leading zeros", "[ZEF RCVALARM,+012,03,T,1,x", alarm(12, 3, active, "x")},
    {"largest numbers", "[ZEF RCVALARM,4294967295,4294967295,T,1,x",
     alarm(4294967295u, 4294967295u, active, "x")},
    {"location beyond 32 bits", "[ZEF RCVALARM,4294967296,3,T,1,x", alarm_error},
    {"category beyond 32 bits", "[ZEF RCVALARM,12,4294967296,T,1,x", alarm_error},
    {"text of only a bracket", "[ZEF RCVALARM,12,3,T,1,]", alarm(12, 3, active, "")},
    {"only one closing bracket removed", "[ZEF RCVALARM,12,3,T,1,a]]", alarm(12, 3, active, "a]")},
    {"bracket inside the text stays", "[ZEF RCVALARM,12,3,T,1,a]b", alarm(12, 3, active, "a]b")},
    {"bracket before a trailing comma", "[ZEF RCVALARM,12,3,T,1,a],", alarm(12, 3, active, "a")},
    {"prefix field may hold more", "[ZEF RCVALARMS xyz,12,3,T,1,x", alarm(12, 3, active, "x")},
    {"ISO 8859-1 text", "[ZEF RCVALARM,12,3,T,1,Caf\xE9 Dani\xEBl]",
     alarm(12, 3, active, "Caf\xC3\xA9 Dani\xC3\xABl")},
    {"control bytes kept in the text", std::string("[ZEF RCVALARM,1,2,T,1,a\0\nb", 26),
     alarm(1, 2, active, std::string("a\0\nb", 4))},
};

TEST(DecodeMessage, Table) {
  for (const auto& c : decode_cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_message(c.segment);
    Expected got = decoded ? Expected(*decoded) : Expected(decoded.error());
    EXPECT_EQ(got, c.expected);
  }
}

TEST(DecodeMessage, ErrorTexts) {
  EXPECT_EQ(error_text(MessageError::AlarmDecodeError), "Failed to decode alarm: AlarmDecodeError");
  EXPECT_EQ(error_text(MessageError::WatchdogDecodeError),
            "Failed to decode watchdog: WatchdogDecodeError");
  EXPECT_EQ(error_text(MessageError::InvalidInput), "Received invalid input");
}

TEST(Replies, AreTheExactBytes) {
  EXPECT_EQ(reply_ok, std::string_view("\x4F\x4B\x0D", 3));
  EXPECT_EQ(reply_error, std::string_view("\x45\x52\x52\x4F\x52\x0D", 6));
}

}  // namespace
}  // namespace tessarune::service
