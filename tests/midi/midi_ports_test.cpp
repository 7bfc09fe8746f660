// The MIDI helper's rules in-process: grammar, filter, line splitting, the timed queue, and
// the player on the stand-in service with a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "midi/MidiPorts.h"
#include "platform/midi/sim/SimMidiService.h"

namespace tiralo {
namespace {

using namespace std::chrono_literals;
using midi::SimMidiOptions;
using midi::SimMidiRecord;
using midi::SimMidiService;

struct GrammarCase {
  std::string line;
  bool valid;
};

// Catches a parser that is looser or stricter than the grammar: field separators, number
// lengths, ranges, hex names and the message filter.
TEST(MidiGrammar, AcceptsExactlyTheGrammar) {
  const std::string name120(240, '4');  // "DDD..." 120 bytes of 0x44
  const GrammarCase cases[] = {
      {"O 2 0 4B657973", true},
      {"O 7 -2147483648 4B", true},
      {"O 0 2147483647 4b6579", true},
      {"O 0 2147483648 4B", false},  // unique ID beyond 32 bits
      {"O 0 9999999999 4B", false},
      {"O 0 0 " + name120, true},
      {"O 0 0 " + name120 + "44", false},  // 242 digits
      {"O 0 0 4B6", false},                // odd
      {"O 0 0 4G", false},                 // not hex
      {"O 0 0 0A", false},                 // line feed byte
      {"O 0 0 7F", false},                 // DEL
      {"O 0 0 1F41", false},               // control byte
      {"O 0 0 C3A9", true},                // é, bytes above 0x7F pass the grammar
      {"O 0 0 FF", true},                  // not UTF-8: caught later, with a message
      {"O 0 0", false},
      {"O 0 0 ", false},
      {"O  0 0 4B", false},  // two spaces
      {"O 0  0 4B", false},
      {"O 0 0 4B ", false},  // trailing space inside the name
      {"O8 0 4B", false},
      {"O 8 0 4B", false},
      {"C 3", true},
      {"C 9", false},
      {"C -1", false},
      {"C -0", true},
      {"C 3 ", false},
      {"C 03", true},
      {"C 000000000000000003", true},    // 18 digits
      {"C 0000000000000000003", false},  // 19 digits
      {"C", false},
      {"c 3", false},
      {"X 3", false},
      {"S 0 1700000000000000 903C64", true},
      {"S 0 1700000000000000 903c64", true},
      {"S 0 123 903C64", true},
      {"S 0 0 903C64", false},  // time must be positive
      {"S 0 -5 903C64", false},
      {"S 0 1700000000000000 F8", false},    // system message
      {"S 0 1700000000000000 903C", false},  // note on needs 3 bytes
      {"S 0 1700000000000000 C005", true},   // program change, 2 bytes
      {"S 0 1700000000000000 C00500", false},
      {"S 0 1700000000000000 D07F", true},
      {"S 0 1700000000000000 E00040", true},
      {"S 0 1700000000000000 908064", false},  // data byte >= 0x80
      {"S 0 1700000000000000 3C64", false},    // running status
      {"S 0 1700000000000000 903C6400", false},
      {"S 0 999999999999999999 903C64", true},    // 18 digits
      {"S 0 1000000000000000000 903C64", false},  // 19 digits
      {"S 8 1700000000000000 903C64", false},
      {"S 0 1700000000000000", false},
  };
  for (const auto& c : cases) {
    TlMidiCommand cmd;
    EXPECT_EQ(tl_midi_parse_line(c.line.data(), c.line.size(), &cmd), c.valid) << c.line;
  }
}

// Catches fields landing in the wrong place of a parsed command.
TEST(MidiGrammar, FieldsOfEachCommand) {
  TlMidiCommand cmd;
  const std::string open = "O 2 -7 4B657973";
  ASSERT_TRUE(tl_midi_parse_line(open.data(), open.size(), &cmd));
  EXPECT_EQ(cmd.kind, 'O');
  EXPECT_EQ(cmd.slot, 2);
  EXPECT_EQ(cmd.uniqueId, -7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cmd.name), size_t(cmd.nameLength)), "Keys");
  const std::string send = "S 5 1700000000000123 B07B00";
  ASSERT_TRUE(tl_midi_parse_line(send.data(), send.size(), &cmd));
  EXPECT_EQ(cmd.kind, 'S');
  EXPECT_EQ(cmd.slot, 5);
  EXPECT_EQ(cmd.time, 1700000000000123);
  EXPECT_EQ(cmd.messageLength, 3);
  EXPECT_EQ(cmd.message[0], 0xB0);
  EXPECT_EQ(cmd.message[1], 0x7B);
  EXPECT_EQ(cmd.message[2], 0x00);
}

struct FilterCase {
  std::vector<uint8_t> bytes;
  bool allowed;
};

// Catches status ranges or lengths the filter gets wrong at their edges.
TEST(MidiFilter, ChannelVoiceMessagesOnly) {
  const FilterCase cases[] = {
      {{0x80, 0x3C, 0x00}, true},  {{0x8F, 0x7F, 0x7F}, true},
      {{0x90, 0x3C, 0x64}, true},  {{0xA0, 0x3C, 0x10}, true},
      {{0xB0, 0x40, 0x00}, true},  {{0xC0, 0x05}, true},
      {{0xCF, 0x7F}, true},        {{0xD0, 0x40}, true},
      {{0xDF, 0x00}, true},        {{0xE0, 0x00, 0x40}, true},
      {{0xEF, 0x7F, 0x7F}, true},  {{0xF0, 0x00, 0x00}, false},
      {{0xF8, 0x00}, false},       {{0x7F, 0x00, 0x00}, false},
      {{0x90, 0x3C}, false},       {{0xC0, 0x05, 0x00}, false},
      {{0xB0, 0x80, 0x00}, false}, {{0xB0, 0x00, 0x80}, false},
      {{0xC0, 0x80}, false},       {{0x90}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tl_midi_message_allowed(c.bytes.data(), int(c.bytes.size())), c.allowed)
        << std::hex << int(c.bytes[0]) << " length " << c.bytes.size();
  }
}

// Catches a hex decoder that accepts odd lengths, overflows its output or misreads digits.
TEST(MidiHex, DecodeRules) {
  uint8_t out[3] = {0, 0, 0};
  EXPECT_TRUE(tl_decode_hex("aBc9", 4, out, 2));
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xC9);
  EXPECT_FALSE(tl_decode_hex("", 0, out, 3));
  EXPECT_FALSE(tl_decode_hex("abc", 3, out, 3));
  EXPECT_FALSE(tl_decode_hex("aabbcc", 6, out, 2));
  EXPECT_FALSE(tl_decode_hex("zz", 2, out, 3));
}

// Catches UTF-8 validation that lets through what a strict decoder refuses.
TEST(MidiUtf8, StrictValidation) {
  const std::pair<std::string, bool> cases[] = {
      {"Keys", true},          {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},  {"\xF0\x9F\x8E\xB9", true},
      {"\xFF", false},         {"\xC3", false},
      {"\xC0\xAF", false},     {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
      {"\x80", false},         {"\xE2\x82", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(tl_utf8_valid(reinterpret_cast<const uint8_t*>(text.data()), text.size()), valid)
        << text;
  }
}

void collect(const char* line, size_t length, void* ctx) {
  static_cast<std::vector<std::string>*>(ctx)->emplace_back(line, length);
}

// Catches wrong line ends (CR, CR LF split across reads), and long lines not dropped whole.
TEST(MidiLines, LineEndsAndTheLengthLimit) {
  const std::string ok510(510, 'a');
  const std::string long511(511, 'b');
  const std::string long600(600, 'c');
  const std::string input = "one\ntwo\r\nthree\rfour\r\r\n" + ok510 + "\n" + long511 + "\n" +
                            long600 + "\r\nafter\n" + ok510 + "\r\nlast";
  // Fed in every chunk size, so line ends split across reads count too.
  for (size_t chunk : {size_t(1), size_t(2), size_t(7), input.size()}) {
    TlLineReader reader;
    tl_line_reader_init(&reader);
    std::vector<std::string> lines;
    for (size_t at = 0; at < input.size(); at += chunk) {
      tl_line_reader_feed(&reader, input.data() + at, std::min(chunk, input.size() - at), false,
                          collect, &lines);
    }
    tl_line_reader_feed(&reader, nullptr, 0, true, collect, &lines);
    const std::vector<std::string> expected = {"one", "two",   "three", "four", "",
                                               ok510, "after", ok510,   "last"};
    EXPECT_EQ(lines, expected) << "chunk " << chunk;
  }
}

TlPendingMessage pending(uint64_t due, int32_t slot, uint8_t tag) {
  return TlPendingMessage{due, slot, {0x90, tag, 0x40}, 3};
}

// Catches a queue that is not sorted, reorders equal due times, or overruns its 4,096 entries.
TEST(MidiQueue, SortedStableAndBounded) {
  static TlMidiQueue queue;
  queue.count = 0;
  const uint64_t dues[] = {50, 10, 30, 10, 50, 0, 30, 10};
  for (uint8_t i = 0; i < 8; ++i) ASSERT_TRUE(tl_queue_insert(&queue, pending(dues[i], i % 3, i)));
  std::vector<std::pair<uint64_t, int>> order;
  for (int i = 0; i < queue.count; ++i)
    order.emplace_back(queue.items[i].due, queue.items[i].bytes[1]);
  const std::vector<std::pair<uint64_t, int>> expected = {{0, 5},  {10, 1}, {10, 3}, {10, 7},
                                                          {30, 2}, {30, 6}, {50, 0}, {50, 4}};
  EXPECT_EQ(order, expected);

  tl_queue_remove_slot(&queue, 1);  // tags 1, 4, 7
  order.clear();
  for (int i = 0; i < queue.count; ++i)
    order.emplace_back(queue.items[i].due, queue.items[i].bytes[1]);
  const std::vector<std::pair<uint64_t, int>> kept = {{0, 5}, {10, 3}, {30, 2}, {30, 6}, {50, 0}};
  EXPECT_EQ(order, kept);

  TlPendingMessage first;
  tl_queue_pop_front(&queue, &first);
  EXPECT_EQ(first.bytes[1], 5);
  EXPECT_EQ(queue.count, 4);

  queue.count = 0;
  for (int i = 0; i < kTlMidiQueueCapacity; ++i) {
    ASSERT_TRUE(tl_queue_insert(&queue, pending(uint64_t(i % 17), 0, uint8_t(i & 0x7F))));
  }
  EXPECT_FALSE(tl_queue_insert(&queue, pending(0, 0, 1)));
  EXPECT_EQ(queue.count, kTlMidiQueueCapacity);
  for (int i = 1; i < queue.count; ++i) ASSERT_LE(queue.items[i - 1].due, queue.items[i].due);
}

// The program in-process on the stand-in service with a manual clock.
class MidiPlayerTest : public ::testing::Test {
 protected:
  static constexpr int64_t kWall = 1700000000000000;

  void start(SimMidiOptions options = {}) {
    options.manualClock = true;
    options.wallStartMicros = kWall;
    sim_ = std::make_unique<SimMidiService>(options);
    out_ = open_memstream(&outBuf_, &outLen_);
    err_ = open_memstream(&errBuf_, &errLen_);
    status_ = tl_midi_start(sim_.get(), out_, err_);
  }
  void TearDown() override {
    if (status_ == 0 && sim_) tl_midi_shutdown();
    if (out_) std::fclose(out_);
    if (err_) std::fclose(err_);
    std::free(outBuf_);
    std::free(errBuf_);
  }
  void line(const std::string& text) { tl_midi_handle_line(text.data(), text.size()); }
  std::string out() {
    std::fflush(out_);
    return std::string(outBuf_, outLen_);
  }
  std::string err() {
    std::fflush(err_);
    return std::string(errBuf_, errLen_);
  }
  std::vector<SimMidiRecord> emits() {
    std::vector<SimMidiRecord> e;
    for (auto& r : sim_->records())
      if (r.op == "emit") e.push_back(r);
    return e;
  }
  size_t emitCount() { return emits().size(); }
  bool waitEmits(size_t n) {
    return sim_->waitForRecords(
        [n](const std::vector<SimMidiRecord>& rs) {
          size_t c = 0;
          for (auto& r : rs) c += r.op == "emit";
          return c >= n;
        },
        2s);
  }
  std::string send(int64_t aheadMicros, const char* hex, int slot = 0) {
    return "S " + std::to_string(slot) + " " + std::to_string(kWall + aheadMicros) + " " + hex;
  }

  std::unique_ptr<SimMidiService> sim_;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  char* outBuf_ = nullptr;
  char* errBuf_ = nullptr;
  size_t outLen_ = 0, errLen_ = 0;
  int status_ = -1;
};

// Catches the due-time rule going wrong: past and far-future times must go at once, a time
// 1 s ahead exactly when the clock reaches it and not before.
TEST_F(MidiPlayerTest, DueTimeRule) {
  start();
  ASSERT_EQ(status_, 0);
  line("O 0 0 4B657973");
  line("S 0 123 903C64");           // long past
  line(send(5'000'000, "903D64"));  // more than 2 s ahead: at once
  line(send(2'000'001, "903E64"));  // just over 2 s: at once
  ASSERT_TRUE(waitEmits(3));
  line(send(1'000'000, "903F64"));  // 1 s ahead
  line(send(2'000'000, "904064"));  // exactly 2 s ahead: waits
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(emitCount(), 3u);
  sim_->advance(999'999us);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(emitCount(), 3u) << "emitted before its time";
  sim_->advance(1us);
  ASSERT_TRUE(waitEmits(4));
  auto e = emits();
  EXPECT_EQ(e[3].bytes, (std::vector<uint8_t>{0x90, 0x3F, 0x64}));
  EXPECT_EQ(e[3].at, 1'000'000'000u);
  EXPECT_EQ(e[3].due, 1'000'000'000u);
  sim_->advance(1s);
  ASSERT_TRUE(waitEmits(5));
  EXPECT_EQ(emits()[4].at, 2'000'000'000u);
  EXPECT_EQ(out(), "{\"event\":\"ready\"}\n{\"event\":\"opened\",\"slot\":0}\n");
}

// Catches messages due at the same time being reordered, or slots mixed up.
TEST_F(MidiPlayerTest, EqualDueTimesKeepArrivalOrder) {
  start();
  line("O 0 0 41");
  line("O 1 0 42");
  for (int i = 0; i < 10; ++i) {
    char hex[7];
    std::snprintf(hex, sizeof hex, "90%02X40", i);
    line(send(500'000, hex, i % 2));
  }
  line(send(400'000, "C005", 1));
  sim_->advance(500ms);
  ASSERT_TRUE(waitEmits(11));
  auto e = emits();
  EXPECT_EQ(e[0].bytes, (std::vector<uint8_t>{0xC0, 0x05}));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(e[size_t(i) + 1].bytes[1], i);
    EXPECT_EQ(e[size_t(i) + 1].source, e[i % 2 + 1].source) << i;
  }
  EXPECT_NE(e[1].source, e[2].source);
}

// Catches a close that leaves pending notes to sound later or skips the 32 control changes.
TEST_F(MidiPlayerTest, CloseSendsSustainAndNotesOffAndDropsPending) {
  start();
  line("O 3 0 4B657973");
  line("O 4 0 50616473");
  line(send(1'000'000, "903C64", 3));
  line(send(1'000'000, "903C64", 4));
  line("C 3");
  auto e = emits();
  ASSERT_EQ(e.size(), 32u);
  for (int ch = 0; ch < 16; ++ch) {
    EXPECT_EQ(e[2 * ch].bytes, (std::vector<uint8_t>{uint8_t(0xB0 + ch), 64, 0}));
    EXPECT_EQ(e[2 * ch + 1].bytes, (std::vector<uint8_t>{uint8_t(0xB0 + ch), 123, 0}));
  }
  const auto records = sim_->records();
  EXPECT_EQ(records.back().op, "dispose");
  line("C 3");                 // closed already: nothing
  line(send(0, "903C64", 3));  // to a closed slot: dropped
  sim_->advance(2s);
  ASSERT_TRUE(waitEmits(33));
  std::this_thread::sleep_for(30ms);
  e = emits();
  ASSERT_EQ(e.size(), 33u);
  EXPECT_NE(e[32].source, e[0].source);  // only slot 4's note
}

// Catches open, rename and unique ID handling, and the open-failed and UTF-8 reports.
TEST_F(MidiPlayerTest, OpenRenameAndFailures) {
  SimMidiOptions options;
  options.createFailures["Bad"] = -10830;
  start(options);
  line("O 2 0 4B657973");
  line("O 2 0 50616473");  // rename: no event
  line("O 5 1234 4D6F7265");
  line("O 6 0 426164");  // creation fails
  line("O 7 0 FF");      // not UTF-8
  line("O 1 0 0A");      // off the grammar: nothing at all
  EXPECT_EQ(out(),
            "{\"event\":\"ready\"}\n{\"event\":\"opened\",\"slot\":2}\n"
            "{\"event\":\"opened\",\"slot\":5}\n{\"event\":\"open-failed\",\"slot\":6}\n");
  EXPECT_EQ(err(),
            "[MIDI] could not create port in slot 6 (status -10830)\n"
            "[MIDI] port name is not UTF-8; slot 7 left alone\n");
  std::vector<std::string> ops;
  for (auto& r : sim_->records())
    ops.push_back(r.op + ":" + r.name + ":" + std::to_string(r.uniqueId));
  const std::vector<std::string> expected = {"create:Keys:0", "rename:Pads:0", "create:More:0",
                                             "unique-id::1234"};
  EXPECT_EQ(ops, expected);
  EXPECT_EQ(sim_->clientName(), "Tiralo");
}

// Catches a full queue that grows or evicts instead of dropping the newcomer.
TEST_F(MidiPlayerTest, FullQueueDropsNewMessages) {
  start();
  line("O 0 0 41");
  for (int i = 0; i < kTlMidiQueueCapacity; ++i) line(send(1'000'000, "903C64"));
  line(send(1'000'000, "803C00"));  // the 4,097th
  sim_->advance(1s);
  ASSERT_TRUE(waitEmits(size_t(kTlMidiQueueCapacity)));
  std::this_thread::sleep_for(30ms);
  const auto e = emits();
  EXPECT_EQ(e.size(), size_t(kTlMidiQueueCapacity));
  EXPECT_EQ(e.back().bytes[0], 0x90);
}

// Catches start-up failures that are not reported or leave the client behind.
TEST_F(MidiPlayerTest, StartupFailures) {
  SimMidiOptions clientFails;
  clientFails.clientStatus = -5;
  start(clientFails);
  EXPECT_EQ(status_, 1);
  EXPECT_EQ(err(), "[MIDI] could not create the CoreMIDI client\n");
  EXPECT_EQ(out(), "");
}

// Catches a failed player start that leaves the client open or still says ready.
TEST_F(MidiPlayerTest, PlayerThreadFailure) {
  SimMidiOptions threadFails;
  threadFails.threadStatus = 11;
  start(threadFails);
  EXPECT_EQ(status_, 1);
  EXPECT_EQ(err(), "[MIDI] could not start the player thread\n");
  EXPECT_EQ(out(), "");
  EXPECT_FALSE(sim_->clientOpen());
}

}  // namespace
}  // namespace tiralo
