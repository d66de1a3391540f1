// The line encoders, read back by sigrok-cli's protocol decoders from a recorded file.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "sim/core/board.h"
#include "sim/core/probe.h"
#include "sim/record/vcd_recorder.h"
#include "sim/wires/line_edges.h"
#include "sim/wires/sd_crc.h"
#include "vcd_fixture.h"

namespace {

using sim::Edges;
using sim::Femtos;
using sim::kFsPerSecond;

// A board with one group of lines, recorded into a file.
struct Recording {
  Recording(const char* group, std::vector<const char*> names, std::vector<uint32_t> idle,
            const std::string& file)
      : path(vcdtest::tempPath(file)) {
    for (size_t i = 0; i < names.size(); ++i)
      lines.push_back(std::make_unique<sim::Probe>(board, group, names[i], 1, idle[i]));
    recorder = std::make_unique<sim::record::VcdRecorder>(board, group);
    recorder->open(out);
    recorder->start();
  }
  ~Recording() {
    if (!std::getenv("VCD_KEEP")) std::remove(path.c_str());
  }
  void report(const Edges& edges) {
    for (const auto& e : edges) lines[e.line]->report(e.at, e.value);
  }
  void finish(Femtos end) {
    board.advanceTo(end);
    recorder->finish(end);
    EXPECT_EQ(recorder->moved(), 0u);
    vcdtest::writeFile(path, out.text);
  }
  sim::Board board;
  std::vector<std::unique_ptr<sim::Probe>> lines;
  std::unique_ptr<sim::record::VcdRecorder> recorder;
  std::string path;
  vcdtest::TextOutput out;
};

TEST(UartFrames, DecodedByTheUartDecoderInEveryFormat) {
  struct Case {
    double baud;
    int dataBits;
    char parity;
    unsigned stopHalves;
    const char* options;
  } cases[] = {
      {115200, 8, 'N', 2, "baudrate=115200"},
      {9600, 8, 'E', 2, "baudrate=9600:parity=even"},
      {57600, 7, 'O', 4, "baudrate=57600:data_bits=7:parity=odd:stop_bits=2"},
      {115200, 9, 'N', 3, "baudrate=115200:data_bits=9:stop_bits=1.5"},
  };
  // The explicit length keeps the zero byte in the string. All six values are below 0x80, so the
  // 7-bit format carries them whole.
  const std::string sent("Hi\x00\x7f\x55\x2a", 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Recording r("usart1", {"tx"}, {1}, "uart.vcd");
    sim::FrameFormat f{c.baud, c.dataBits, c.parity, c.stopHalves};
    // Counted in half bits so that 1.5 stop bits stay an integer. 8N1 gives 2 * (1 + 8) + 2 = 20
    // halves; 9 data bits with 1.5 stop bits give 2 * (1 + 9) + 3 = 23.
    unsigned halves = 2 * (1 + unsigned(c.dataBits) + (c.parity != 'N')) + c.stopHalves;
    // For 20 halves at 115200 baud this is about 86.8 microseconds.
    Femtos length = Femtos(halves * double(kFsPerSecond) / (2 * c.baud));
    Femtos t = 1000 * sim::kFsPerMicro;
    for (char ch : sent) {
      Edges e;
      sim::uartFrame(e, t, length, uint8_t(ch), f);
      r.report(e);
      // The gap after 'i' is three frames of idle line, so the decoder must find a start bit both
      // straight after a stop bit and after a pause.
      t += length + (ch == 'i' ? 3 * length : 0);  // back to back, and one gap
    }
    r.finish(t + length);
    // 16 samples a bit
    std::string got = vcdtest::decode(r.path, unsigned(1e12 / (16 * c.baud)),
                                      std::string("uart:tx=tx:") + c.options, "uart=tx-data");
    EXPECT_EQ(vcdtest::hexBytes(got), sent);
  }
}

TEST(SpiFrames, DecodedByTheSpiDecoderInEveryMode) {
  // The two directions differ at every position, so swapped data lines fail the comparison. Bytes
  // such as 0x90, which reads 0x09 when reversed, expose a wrong bit order.
  const uint8_t mosi[] = {0x90, 0x00, 0x00, 0xD0, 0x5A};
  const uint8_t miso[] = {0x00, 0x3A, 0x58, 0x81, 0xFF};
  for (int mode = 0; mode < 8; ++mode) {
    // The three bits of mode run through every combination of clock polarity, clock phase and bit
    // order.
    sim::SpiMode m{bool(mode & 2), bool(mode & 1), bool(mode & 4), 8};
    SCOPED_TRACE(mode);
    // The clock idles at its polarity level, so the recording has no stray clock edge before the
    // first frame.
    Recording r("spi3", {"sck", "mosi", "miso", "nss"}, {m.cpol, 1, 1, 1}, "spi.vcd");
    Femtos t = 10 * sim::kFsPerMicro, length = 8 * sim::kFsPerMicro;  // 1 MHz clock
    r.lines[3]->report(t, 0);
    t += sim::kFsPerMicro;
    for (size_t i = 0; i < sizeof mosi; ++i) {
      Edges e;
      sim::spiFrame(e, t, length, mosi[i], miso[i], m);
      r.report(e);
      t += length + 2 * sim::kFsPerMicro;
    }
    r.lines[3]->report(t, 1);
    r.finish(t + sim::kFsPerMicro);
    std::string decoder = "spi:clk=sck:mosi=mosi:miso=miso:cs=nss:cpol=" + std::to_string(m.cpol) +
                          ":cpha=" + std::to_string(m.cpha) +
                          ":bitorder=" + (m.lsbFirst ? "lsb-first" : "msb-first");
    // The sample period is in picoseconds, as in the UART test: 50 ns gives 20 samples for each 1
    // MHz clock.
    EXPECT_EQ(vcdtest::hexBytes(vcdtest::decode(r.path, 50'000, decoder, "spi=mosi-data")),
              std::string(reinterpret_cast<const char*>(mosi), sizeof mosi));
    EXPECT_EQ(vcdtest::hexBytes(vcdtest::decode(r.path, 50'000, decoder, "spi=miso-data")),
              std::string(reinterpret_cast<const char*>(miso), sizeof miso));
  }
}

// Short responses as a card sends them: start, transmission bit 0, index, payload, CRC7, end.
sim::SdResponse shortResponse(uint8_t index, uint32_t payload) {
  sim::SdResponse r;
  r.present = true;
  r.length = 6;
  uint8_t b[6] = {index,
                  uint8_t(payload >> 24),
                  uint8_t(payload >> 16),
                  uint8_t(payload >> 8),
                  uint8_t(payload),
                  0};
  // The CRC covers the first five bytes and fills the upper seven bits; the lowest bit is the end
  // bit, 1.
  b[5] = uint8_t(sim::crc7(b, 5) << 1 | 1);
  std::copy(b, b + 6, r.bytes);
  return r;
}

TEST(SdTokens, CommandsAndResponsesDecodedByTheSdDecoder) {
  Recording r("sdio", {"ck", "cmd", "d0", "d1", "d2", "d3"}, {0, 1, 1, 1, 1, 1}, "sd.vcd");
  struct Exchange {
    uint8_t index;
    uint32_t arg;
    sim::SdResponse response;
  };
  // The long response: a 0x3F header, fifteen register bytes 0x11 to 0xFF, then the CRC. That CRC
  // leaves out the header, hence bytes + 1 and a length of 15. The loop's value for byte 16 is
  // overwritten.
  sim::SdResponse r2;
  r2.present = true;
  r2.length = 17;
  r2.bytes[0] = 0x3F;
  for (int i = 1; i < 17; ++i) r2.bytes[i] = uint8_t(0x11 * i);
  r2.bytes[16] = uint8_t(sim::crc7(r2.bytes + 1, 15) << 1 | 1);
  sim::SdResponse r3 = shortResponse(0x3F, 0xC0FF8000);
  // This response carries no CRC, so ones replace the computed one.
  r3.bytes[5] = 0xFF;
  std::vector<Exchange> exchanges = {
      {0, 0, {}},
      {8, 0x000001AA, shortResponse(8, 0x1AA)},
      {55, 0, shortResponse(55, 0x120)},
      {41, 0x40FF8000, r3},
      {2, 0, r2},
      {3, 0, shortResponse(3, 0xAAAA0500)},
      {17, 0x00000800, shortResponse(17, 0x900)},
  };
  Edges e;
  sim::SdBits bits(e, 5 * sim::kFsPerMicro, 400'000);
  for (const auto& x : exchanges) {
    bits.command(x.index, x.arg);
    // An exchange without a response goes straight to the eight idle clocks that separate it from
    // the next command.
    if (x.response.present) {
      bits.idle(x.response.ncr);
      bits.response(x.response);
    }
    bits.idle(8);
  }
  uint8_t block[512];
  for (int i = 0; i < 512; ++i) block[i] = uint8_t(i * 7);
  uint16_t crc[4];
  // The block is spread over four data lines, and each has its own CRC16.
  sim::crc16Lines(block, sizeof block, 4, crc);
  bits.dataBlock(block, sizeof block, 4, crc);
  bits.stop();
  r.report(e);
  // Ten more clocks keep the last edges inside the recording.
  r.finish(bits.at(bits.clocks() + 10));
  // Only the host's commands are listed, in order, so a response mistaken for a command would add
  // a line and fail the comparison.
  std::string expected;
  for (const auto& x : exchanges) {
    char text[96];
    std::snprintf(text, sizeof text, "CMD%u 0x%08x\n", x.index, x.arg);
    expected += text;
  }
  EXPECT_EQ(vcdtest::hostCommands(r.path, 100'000, "cmd", "ck"), expected);
}

}  // namespace

namespace {

// An access's strobes, whole: chip select and address for the address phases, then the strobe
// for DATAST cycles with the data on the bus, the bus floating after.
TEST(FsmcAccess, PhasesFromTheBanksTiming) {
  const Femtos h = 6;  // one HCLK period, in units that keep the table short
  // The write's strobe falls after ADDSET + 1 = 3 periods, 100 + 18 = 118, and lasts DATAST = 3
  // periods, to 136. Select rises one period later, at 142. Its ADDHLD of 9 has no effect in mode
  // A. The mode D read adds ADDHLD + 1 periods: 2 + 3 = 5, so its strobe falls at 130.
  struct Case {
    const char* what;
    sim::FsmcTiming timing;
    bool write;
    std::vector<sim::Edge> edges;
  } cases[] = {
      {"mode A write: ADDSET 2, DATAST 3",
       {2, 9, 3, false},
       true,
       {{100, sim::FsmcNe, 0},
        {100, sim::FsmcA, 1},
        {118, sim::FsmcNwe, 0},
        {118, sim::FsmcD, 0x1234},
        {136, sim::FsmcNwe, 1},
        {142, sim::FsmcNe, 1},
        {142, sim::FsmcD, sim::Probe::kFloating}}},
      {"mode D read: ADDSET 1, ADDHLD 2, DATAST 1",
       {1, 2, 1, true},
       false,
       {{100, sim::FsmcNe, 0},
        {100, sim::FsmcA, 1},
        {130, sim::FsmcNoe, 0},
        {130, sim::FsmcD, 0x1234},
        {136, sim::FsmcNoe, 1},
        {142, sim::FsmcNe, 1},
        {142, sim::FsmcD, sim::Probe::kFloating}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Edges e;
    sim::fsmcAccess(e, 100, h, c.timing, c.write, true, 0x1234);
    // Stops here on a wrong count, since the loop indexes both lists by the same i.
    ASSERT_EQ(e.size(), c.edges.size());
    for (size_t i = 0; i < e.size(); ++i) {
      EXPECT_EQ(e[i].at, c.edges[i].at) << i;
      EXPECT_EQ(e[i].line, c.edges[i].line) << i;
      EXPECT_EQ(e[i].value, c.edges[i].value) << i;
    }
    // Both cases last seven periods: 142 - 100 = 42 = 7 * 6.
    EXPECT_EQ(e.back().at - 100, c.timing.cycles() * h);  // the access ends when it is charged
  }
}

}  // namespace

namespace {

// A wire's level at `t` from a token's edges (the last edge at or before it).
uint32_t levelAt(const Edges& edges, uint8_t line, Femtos t, uint32_t idle) {
  uint32_t v = idle;
  for (const auto& e : edges)
    if (e.line == line && e.at <= t) v = e.value;
  return v;
}

// The SPI encoder's phase in every mode a driver may set: each bit is on both data wires half a
// clock period before the edge that samples it (the first edge with CPHA clear, the second with
// it set), and stays until after that edge.
TEST(SpiFrames, DataSetUpHalfAPeriodBeforeTheSamplingEdge) {
  const Femtos halfPeriod = 1000;
  for (unsigned bits : {8u, 16u})
    for (int mode = 0; mode < 8; ++mode) {
      sim::SpiMode m{bool(mode & 2), bool(mode & 1), bool(mode & 4), bits};
      SCOPED_TRACE("bits " + std::to_string(bits) + " cpol " + std::to_string(m.cpol) + " cpha " +
                   std::to_string(m.cpha) + (m.lsbFirst ? " lsb first" : " msb first"));
      const uint16_t mosi = bits == 8 ? 0xA6 : 0xA65C, miso = bits == 8 ? 0x3B : 0x3B91;
      Edges e;
      const Femtos t0 = 5000;
      sim::spiFrame(e, t0, 2 * bits * halfPeriod, mosi, miso, m);
      // The sampling edges: into the active level with CPHA clear, back to idle with it set.
      std::vector<Femtos> samples;
      uint32_t sck = m.cpol;
      for (const auto& x : e)
        if (x.line == sim::SpiSck && x.value != sck) {
          sck = x.value;
          if ((sck != uint32_t(m.cpol)) != m.cpha) samples.push_back(x.at);
        }
      ASSERT_EQ(samples.size(), bits);
      EXPECT_EQ(sck, uint32_t(m.cpol)) << "the clock rests at CPOL after the frame";
      uint32_t gotMosi = 0, gotMiso = 0;
      for (unsigned i = 0; i < bits; ++i) {
        Femtos t = samples[i];
        EXPECT_EQ(t, t0 + (2 * i + 1) * halfPeriod) << i;
        for (uint8_t wire : {sim::SpiMosi, sim::SpiMiso}) {
          // no change of the wire from half a period before the edge to just after it
          for (const auto& x : e) {
            if (x.line == wire) {
              EXPECT_FALSE(x.at > t - halfPeriod && x.at <= t) << i;
            }
          }
          EXPECT_EQ(levelAt(e, wire, t - halfPeriod, 9), levelAt(e, wire, t, 9)) << i;
        }
        unsigned shift = m.lsbFirst ? i : bits - 1 - i;
        gotMosi |= levelAt(e, sim::SpiMosi, t, 9) << shift;
        gotMiso |= levelAt(e, sim::SpiMiso, t, 9) << shift;
      }
      EXPECT_EQ(gotMosi, mosi);
      EXPECT_EQ(gotMiso, miso);
    }
}

// The card's CRC status token on D0 after a written block, bit by bit at the clock's rises:
// start bit, the status (010 accepted, 101 CRC error, 110 write error), end bit.
TEST(SdTokens, CrcStatusTokenOnD0) {
  struct Case {
    sim::SdWriteAnswer::Status status;
    const char* bits;
  } cases[] = {
      {sim::SdWriteAnswer::Accepted, "00101"},
      {sim::SdWriteAnswer::CrcError, "01011"},
      {sim::SdWriteAnswer::WriteError, "01101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    Edges e;
    sim::SdBits bits(e, 1000, 25'000'000);
    bits.crcStatus(c.status);
    std::string sampled;
    uint32_t ck = 0;
    for (const auto& x : e)
      if (x.line == sim::SdCk && x.value != ck) {
        ck = x.value;
        if (ck) sampled += char('0' + levelAt(e, sim::SdD0, x.at, 1));
      }
    EXPECT_EQ(sampled, c.bits);
    EXPECT_EQ(bits.clocks(), 5u);
    for (const auto& x : e) EXPECT_TRUE(x.line == sim::SdCk || x.line == sim::SdD0);
  }
}

}  // namespace
