// The stub's packets over a fake debug port: a table of packets and the replies each gives,
// then whole sessions on the byte line (acknowledgements, resends, no-ack mode, the interrupt
// byte while the core runs).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_port.h"
#include "sim/debug/packet.h"
#include "sim/debug/stub.h"
#include "sim/debug/target_xml.h"

namespace {

using sim::debug::CoreReg;
using sim::debug::GdbStub;

// Hands packet payloads straight to GdbStub::handle, with no framing or acks. The stub answers
// through the first callback and asks the second whether an interrupt has come. Both use members
// constructed after stub_, so neither may run before the fixture is built.
class StubTest : public ::testing::Test {
 protected:
  StubTest()
      : stub_(
            port_, [this](const std::string& p) { replies_.push_back(p); },
            [this] { return ++polls_ == interruptAt_; }) {
    // Register i holds the byte i four times over, so r13 is 0x0d0d0d0d and a reply that read the
    // wrong register shows which one. The pc is then moved to the start of flash, where the runs
    // below begin.
    for (int i = 0; i < sim::debug::kCoreRegs; ++i) port_.regs[i] = 0x01010101u * uint32_t(i);
    port_.regs[int(CoreReg::Pc)] = FakePort::kFlash;
  }
  // The replies one packet gives.
  std::vector<std::string> send(const std::string& packet) {
    replies_.clear();
    stub_.handle(packet);
    return replies_;
  }
  std::string one(const std::string& packet) {
    auto r = send(packet);
    EXPECT_EQ(r.size(), 1u) << packet;
    return r.empty() ? "<none>" : r.back();
  }
  // Builds the expected stop reply: signal, sp (0d), pc (0f), thread, then the reason. Register
  // values go out lowest byte first, so pc 0x08000010 reads 10000008.
  static std::string stopAt(const char* signal, uint32_t pc, const std::string& why = "") {
    return std::string(signal) + "0d:" + sim::debug::wordHex(0x0d0d0d0d) +
           ";0f:" + sim::debug::wordHex(pc) + ";thread:1;" + why;
  }

  FakePort port_;
  GdbStub stub_;
  std::vector<std::string> replies_;
  // polls_ counts up from 1 over the whole test, so with interruptAt_ at -1 no poll reports an
  // interrupt.
  int polls_ = 0, interruptAt_ = -1;
};

TEST_F(StubTest, QueriesAndRegisters) {
  struct Row {
    const char* packet;
    std::string reply;
  };
  // The expected g block: r0 to r15 and xpsr, d0 to d15, then fpscr and the system registers. At
  // eight digits a word, pc starts at 15 * 8 = 120 and d0 at 17 * 8 = 136.
  std::string g;
  for (int i = 0; i <= 16; ++i) g += sim::debug::wordHex(0x01010101u * uint32_t(i));
  g.replace(15 * 8, 8, sim::debug::wordHex(FakePort::kFlash));
  for (int d = 0; d < 16; ++d)  // d<n>: s<2n> then s<2n+1>
    g += sim::debug::wordHex(0x01010101u * uint32_t(int(CoreReg::S0) + 2 * d)) +
         sim::debug::wordHex(0x01010101u * uint32_t(int(CoreReg::S0) + 2 * d + 1));
  for (CoreReg r : {CoreReg::Fpscr, CoreReg::Msp, CoreReg::Psp, CoreReg::Primask, CoreReg::Basepri,
                    CoreReg::Faultmask, CoreReg::Control})
    g += sim::debug::wordHex(0x01010101u * uint32_t(r));
  // No row resumes the core, so the rows can share one stub. A malformed p gets E01, a well-formed
  // number out of range E0e, and an unknown packet an empty reply, which still counts as one
  // reply.
  const Row rows[] = {
      {"qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+",
       "PacketSize=4000;vContSupported+;ReverseStep+;ReverseContinue+;swbreak+;hwbreak+;"
       "qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+"},
      {"?", stopAt("T05", FakePort::kFlash)},  // before any stop: the reset stop
      {"qAttached", "1"},
      {"qAttached:1", "1"},
      {"qC", "QC1"},
      {"qfThreadInfo", "m1"},
      {"qsThreadInfo", "l"},
      {"Hg0", "OK"},
      {"Hc-1", "OK"},
      {"T1", "OK"},
      {"vMustReplyEmpty", ""},
      {"qTStatus", ""},
      {"vCont?", "vCont;c;C;s;S"},
      {"g", g},
      {"p0", "00000000"},
      {"pf", sim::debug::wordHex(FakePort::kFlash)},
      {"p10", sim::debug::wordHex(0x10101010)},  // xpsr
      {"p11", g.substr(17 * 8, 16)},             // d0, 64 bits
      {"p21", sim::debug::wordHex(0x01010101u * uint32_t(CoreReg::Fpscr))},
      {"p27", sim::debug::wordHex(0x01010101u * uint32_t(CoreReg::Control))},
      {"p28", "E0e"},  // one past control
      {"pz", "E01"},
      {"p", "E01"},
      {"", ""},
      {"!", ""},  // extended mode: not offered
  };
  for (const Row& r : rows) EXPECT_EQ(one(r.packet), r.reply) << r.packet;
}

TEST_F(StubTest, RegisterWrites) {
  // The value comes in target byte order: 00 01 00 08 is 0x08000100.
  EXPECT_EQ(one("Pf=00010008"), "OK");
  EXPECT_EQ(port_.regs[int(CoreReg::Pc)], 0x08000100u);
  EXPECT_EQ(one("P11=0000803f00000040"), "OK");  // d0 = s1:s0
  EXPECT_EQ(port_.regs[int(CoreReg::S0)], 0x3f800000u);
  EXPECT_EQ(port_.regs[int(CoreReg::S0) + 1], 0x40000000u);
  EXPECT_EQ(one("P27=02000000"), "OK");
  EXPECT_EQ(port_.regs[int(CoreReg::Control)], 2u);
  for (const char* bad : {"Pf=0001000", "Pf", "Pf=zz010008", "P11=00000000", "Pq=00000000"})
    EXPECT_EQ(one(bad), "E01") << bad;
  EXPECT_EQ(one("P28=00000000"), "E0e");

  // G: the whole block, or nothing changes.
  std::string g = one("g");
  std::string changed = g;
  changed.replace(0, 8, "78563412");
  // One byte short of the whole block. r0 still reads 0 afterwards, so the refused packet has
  // written nothing to it.
  EXPECT_EQ(one("G" + changed.substr(0, changed.size() - 2)), "E01");
  EXPECT_EQ(port_.regs[0], 0u);
  EXPECT_EQ(one("G" + changed), "OK");
  EXPECT_EQ(port_.regs[0], 0x12345678u);
  EXPECT_EQ(one("g"), changed);
}

TEST_F(StubTest, MemoryReadsAndWrites) {
  for (int i = 0; i < 16; ++i) port_.ram[i] = uint8_t(0xA0 + i);
  struct Row {
    std::string packet, reply;
  };
  // The rows run in order on one memory, so later reads check earlier writes: beef over the first
  // two bytes leaves a2a3 behind it. The length limit follows from PacketSize: 0x2000 bytes make
  // 0x4000 hex digits, so 0x2001 is refused. The X data is raw, and its string is given a length
  // of 16, 12 characters of header and 4 of data, because the zero byte would otherwise end it.
  const Row rows[] = {
      {"m20000000,4", "a0a1a2a3"},
      {"m2000000e,2", "aeaf"},
      {"m20000000,0", ""},
      {"m20000fff,2", "E0e"},  // runs off the end
      {"m30000000,4", "E0e"},
      {"m2000000g,4", "E01"},
      {"m20000000", "E01"},
      {"m,4", "E01"},
      {"m20000000,2001", "E01"},  // more than a reply holds
      {"m100000000,4", "E01"},
      {"M20000000,2:beef", "OK"},
      {"m20000000,4", "beefa2a3"},
      {"M20000000,2:bee", "E01"},
      {"M20000000,3:beef", "E01"},
      {"M20000000,2beef", "E01"},
      {"M30000000,1:00", "E0e"},
      {"X20000000,0:", "OK"},  // the probe gdb makes for X
      {std::string("X20000004,4:\x00#}*", 16), "OK"},
      {"m20000004,4", "00237d2a"},
      {"X20000004,2:a", "E01"},
  };
  for (const Row& r : rows) EXPECT_EQ(one(r.packet), r.reply) << r.packet;
}

TEST_F(StubTest, BreakpointsContinueStepAndTheEnd) {
  // The stop reasons expected below tell the kinds of breakpoint and watchpoint apart. With this
  // fake port a watch on 0x20000030 is hit with the pc at 0x08000030, the same offset into flash,
  // and a step moves the pc by two bytes.
  EXPECT_EQ(one("Z0,8000010,2"), "OK");
  EXPECT_EQ(one("Z1,8000020,2"), "OK");
  EXPECT_EQ(one("Z2,20000030,4"), "OK");
  EXPECT_EQ(one("Z9,0,0"), "");  // not offered
  EXPECT_EQ(one("Z5,8000010,2"), "");
  EXPECT_EQ(one("Z0"), "E01");
  EXPECT_EQ(one("Z0,8000010"), "E01");
  EXPECT_EQ(one("z0,8000012,2"), "E16");  // none there
  EXPECT_EQ(one("c"), stopAt("T05", 0x08000010, "swbreak:;"));
  EXPECT_EQ(one("s"), stopAt("T05", 0x08000012));
  EXPECT_EQ(one("vCont;c:1"), stopAt("T05", 0x08000020, "hwbreak:;"));
  // The step is for thread 2, not ours: ours continues.
  EXPECT_EQ(one("vCont;s:2;c"), stopAt("T05", 0x08000030, "watch:20000030;"));
  EXPECT_EQ(one("?"), stopAt("T05", 0x08000030, "watch:20000030;"));
  EXPECT_EQ(one("S05"), stopAt("T05", 0x08000032));
  EXPECT_EQ(one("z2,20000030,4"), "OK");
  EXPECT_EQ(one("Z3,20000040,1"), "OK");
  EXPECT_EQ(one("vCont;C05:1"), stopAt("T05", 0x08000040, "rwatch:20000040;"));
  EXPECT_EQ(one("z3,20000040,1"), "OK");
  EXPECT_EQ(one("Z4,20000050,8"), "OK");
  EXPECT_EQ(one("c8000044"), stopAt("T05", 0x08000050, "awatch:20000050;"));
  for (const char* bad : {"vCont;", "vCont;x", "vCont;C", "vCont;t:1", "Cxx", "cq"})
    EXPECT_EQ(one(bad), "E01") << bad;
  // Seven entries for the seven packets that ran the core. The malformed ones above add none, so
  // they are refused before anything moves.
  EXPECT_EQ(port_.log, "resume;step;resume;resume;step;resume;resume;");
  EXPECT_EQ(stub_.ended(), GdbStub::End::None);
  EXPECT_EQ(one("z4,20000050,8"), "OK");
  // With the access watch removed and both breakpoints behind the pc, the run goes on to the
  // program's end, and the exit status becomes the W reply.
  port_.exitStatus = 3;
  EXPECT_EQ(one("vCont;c"), "W03");
  EXPECT_EQ(stub_.ended(), GdbStub::End::Exited);
}

// bs and bc: a stop as going forwards gives, and at the oldest state kept the replay log's
// beginning (gdb: "No more reverse-execution history"); refused where no history is kept.
TEST_F(StubTest, ReverseStepAndContinue) {
  EXPECT_EQ(one("Z0,8000008,2"), "OK");
  EXPECT_EQ(one("Z0,8000010,2"), "OK");
  EXPECT_EQ(one("c"), stopAt("T05", 0x08000008, "swbreak:;"));
  EXPECT_EQ(one("c"), stopAt("T05", 0x08000010, "swbreak:;"));
  EXPECT_EQ(one("bs"), stopAt("T05", 0x0800000e));
  EXPECT_EQ(one("bc"), stopAt("T05", 0x08000008, "swbreak:;"));
  EXPECT_EQ(one("?"), stopAt("T05", 0x08000008, "swbreak:;"));
  // The core already stands on the breakpoint at 0x08000008, so that one does not stop this run,
  // and with none earlier it ends at the oldest state. A bs from there stays put and gives the
  // same reason.
  EXPECT_EQ(one("bc"), stopAt("T05", 0x08000000, "replaylog:begin;"));
  EXPECT_EQ(one("bs"), stopAt("T05", 0x08000000, "replaylog:begin;"));
  EXPECT_EQ(one("s"), stopAt("T05", 0x08000002));
  EXPECT_EQ(port_.log, "resume;resume;back-step;back;back;back-step;step;");
  // Without history both packets are still recognised but refused with E16, unlike bs1, which gets
  // the empty reply of an unknown packet.
  port_.history = false;
  EXPECT_EQ(one("bs"), "E16");
  EXPECT_EQ(one("bc"), "E16");
  EXPECT_EQ(one("bs1"), "");  // no such packet
}

TEST_F(StubTest, InterruptWhileRunning) {
  // The fifth poll reports the interrupt. By then four two-byte instructions have run, 0x08000000
  // + 4 * 2, and the signal is 02 where a breakpoint or step gives 05.
  interruptAt_ = 5;
  EXPECT_EQ(one("c"), stopAt("T02", 0x08000008));
}

TEST_F(StubTest, MonitorCommands) {
  auto console = [](const std::string& text) { return "O" + sim::debug::toHex(text); };
  auto rcmd = [](const std::string& cmd) { return "qRcmd," + sim::debug::toHex(cmd); };
  EXPECT_EQ(send(rcmd("time")),
            (std::vector<std::string>{console("board time 1.000 ms, 16000 instructions\n"), "OK"}));
  EXPECT_EQ(send(rcmd("step-irq on")),
            (std::vector<std::string>{console("a step takes a pending interrupt\n"), "OK"}));
  // The setting outlives the command: this step is logged as step-irq, and the one after the off
  // command as step.
  one("s");
  EXPECT_EQ(send(rcmd(" step-irq off ")).back(), "OK");
  one("s");
  EXPECT_EQ(send(rcmd("reset halt")).back(), "OK");
  EXPECT_EQ(send(rcmd("reset")).back(), "OK");
  EXPECT_EQ(port_.log, "step-irq;step;reset;reset;");
  auto help = send(rcmd("help"));
  ASSERT_EQ(help.size(), 2u);
  EXPECT_NE(sim::debug::fromHex(help[0].substr(1))->find("monitor step-irq on"), std::string::npos);
  // An unknown command is explained on the console and still ends in OK; the E01 below is for a
  // command that is not valid hex.
  EXPECT_EQ(send(rcmd("frobnicate")),
            (std::vector<std::string>{
                console("unknown monitor command: frobnicate (monitor help lists them)\n"), "OK"}));
  EXPECT_EQ(send(rcmd("halt")), (std::vector<std::string>{console("the core is halted\n"), "OK"}));
  EXPECT_EQ(one("qRcmd,zz"), "E01");
}

TEST_F(StubTest, FlashProgrammingAsLoadDoesIt) {
  EXPECT_EQ(one("vFlashErase:08000000,1000"), "OK");
  // The length 23 is 20 characters of header and 3 data bytes. It has to be given because the last
  // byte is zero, which would end a plain C string.
  EXPECT_EQ(one(std::string("vFlashWrite:8000000:\x01\x02\x00", 23)), "OK");
  EXPECT_EQ(one("vFlashDone"), "OK");
  EXPECT_EQ(one("vFlashErase:0800000,"), "E01");
  EXPECT_EQ(one("vFlashWrite:zz:ab"), "E01");
  EXPECT_EQ(port_.log, "erase 0+4096;flash 0+3;done;");
  EXPECT_EQ(port_.flash[2], 0);
  EXPECT_EQ(port_.flash[3], 0xFF);
}

TEST_F(StubTest, DetachAndKill) {
  EXPECT_EQ(one("D"), "OK");
  EXPECT_EQ(stub_.ended(), GdbStub::End::Detached);
  // k gets no reply at all, hence send() and not one(). It is still obeyed after a detach, and
  // ended() moves on to Killed.
  EXPECT_EQ(send("k"), std::vector<std::string>{});
  EXPECT_EQ(stub_.ended(), GdbStub::End::Killed);
  EXPECT_EQ(port_.log, "detach;kill;");
}

TEST_F(StubTest, TargetDescriptionAndMemoryMapInChunks) {
  for (auto [annex, doc] : {std::pair{"features:read:target.xml", &sim::debug::targetDescription()},
                            std::pair{"memory-map:read:", &sim::debug::memoryMap()}}) {
    std::string whole;
    // Offset and length are both hex in the packet, so 64 asks for the 100 bytes that off advances
    // by. A first letter m means more to come and l the last chunk; anything else leaves the test
    // through the assertion.
    for (size_t off = 0;; off += 100) {
      char range[32];
      std::snprintf(range, sizeof range, ":%zx,64", off);
      std::string r = one(std::string("qXfer:") + annex + range);
      ASSERT_FALSE(r.empty());
      whole += r.substr(1);
      if (r[0] == 'l') break;
      ASSERT_EQ(r[0], 'm');
    }
    EXPECT_EQ(whole, *doc) << annex;
  }
  EXPECT_EQ(one("qXfer:features:read:other.xml:0,10"), "E0e");
  EXPECT_EQ(one("qXfer:features:read:target.xml:0"), "E01");
  EXPECT_EQ(one("qXfer:features:read:target.xml:ffff,10"), "l");
  EXPECT_EQ(one("qXfer:libraries:read::0,10"), "");
}

// The flash as gdb must see it for `load`: its erase blocks, the rest of the space RAM.
TEST(TargetXml, MemoryMapAndRegisterFeatures) {
  const std::string& map = sim::debug::memoryMap();
  auto body = map.substr(map.find("<memory-map>"));
  // The regions must meet without gaps up to 4 GB: 0x100000 + 0x7f00000 = 0x8000000, where flash
  // starts, and 0x8100000 + 0xf7f00000 = 0x100000000. Flash is split where the erase block size
  // changes: four blocks of 0x4000, one of 0x10000, seven of 0x20000.
  EXPECT_EQ(body,
            "<memory-map>\n"
            "<memory type=\"rom\" start=\"0x0\" length=\"0x100000\"/>\n"
            "<memory type=\"ram\" start=\"0x100000\" length=\"0x7f00000\"/>\n"
            "<memory type=\"flash\" start=\"0x8000000\" length=\"0x10000\">"
            "<property name=\"blocksize\">0x4000</property></memory>\n"
            "<memory type=\"flash\" start=\"0x8010000\" length=\"0x10000\">"
            "<property name=\"blocksize\">0x10000</property></memory>\n"
            "<memory type=\"flash\" start=\"0x8020000\" length=\"0xe0000\">"
            "<property name=\"blocksize\">0x20000</property></memory>\n"
            "<memory type=\"ram\" start=\"0x8100000\" length=\"0xf7f00000\"/>\n"
            "</memory-map>\n");
  const std::string& xml = sim::debug::targetDescription();
  // The register numbers must agree with those the p and P packets take: d15 is 17 + 15 = 32, and
  // control is 39, which is p27 in hex.
  for (const char* want :
       {"<feature name=\"org.gnu.gdb.arm.m-profile\">", "<feature name=\"org.gnu.gdb.arm.vfp\">",
        "<feature name=\"org.gnu.gdb.arm.m-system\">",
        "<reg name=\"pc\" bitsize=\"32\" regnum=\"15\" type=\"code_ptr\"/>",
        "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\" type=\"int\"/>",
        "<reg name=\"d15\" bitsize=\"64\" regnum=\"32\" type=\"ieee_double\" group=\"float\"/>",
        "<reg name=\"control\" bitsize=\"32\" regnum=\"39\" type=\"int\" group=\"system\"/>"})
    EXPECT_NE(xml.find(want), std::string::npos) << want;
}

// --- on the byte line

class SessionTest : public ::testing::Test {
 protected:
  // The first callback collects what the session sends; the second hands over bytes that arrive
  // while the core runs, or -1 when there are none. The cast to uint8_t keeps a byte of 0xFF from
  // looking like -1 where char is signed.
  SessionTest()
      : session_(
            port_, [this](std::string_view b) { out_ += b; },
            [this]() -> int { return at_ < later_.size() ? uint8_t(later_[at_++]) : -1; }) {}
  // Returns what this one call sent. later_ and at_ are left alone, so a test that reloads later_
  // must also set at_ back to 0.
  std::string feed(const std::string& bytes) {
    out_.clear();
    session_.feed(bytes);
    return out_;
  }
  static std::string pkt(const std::string& payload) { return sim::debug::frame(payload); }

  FakePort port_;
  std::string out_, later_;
  size_t at_ = 0;
  sim::debug::Session session_;
};

TEST_F(SessionTest, AcksResendsAndNoAckMode) {
  EXPECT_EQ(feed(pkt("qC")), "+" + pkt("QC1"));
  EXPECT_EQ(feed("$?#00"), "-");     // a wrong sum: asked again
  EXPECT_EQ(feed("-"), pkt("QC1"));  // the client asks for the reply again
  EXPECT_EQ(feed("+"), "");
  // The packet that turns acks off is itself still acknowledged; the change applies from the next
  // one.
  EXPECT_EQ(feed(pkt("QStartNoAckMode")), "+" + pkt("OK"));
  EXPECT_EQ(feed(pkt("qC") + "$qC#00"), pkt("QC1"));  // no acks, nor a '-'
  // Over PacketSize: an error, not a '-' the client would answer by sending it again.
  EXPECT_EQ(feed(pkt("M20000000,1:" + std::string(sim::debug::PacketReader::kMaxPayload, '0'))),
            pkt("E01"));
}

TEST_F(SessionTest, InterruptByteWhileTheCoreRuns) {
  later_ = "+\x03";  // the ack of nothing, then ^C, while the core runs
  port_.regs[int(CoreReg::Pc)] = FakePort::kFlash;
  std::string out = feed(pkt("c"));
  EXPECT_TRUE(out.starts_with("+$T02")) << out;
  // A ^C right behind the packet, in the same read: it interrupts the run it follows.
  later_.clear();
  at_ = 0;
  out = feed(pkt("c") + "\x03");
  EXPECT_TRUE(out.starts_with("+$T02")) << out;
  // A ^C after the stop is late: nothing to interrupt, no reply.
  EXPECT_EQ(feed("\x03"), "");
  // A packet that comes while the core runs is answered after the stop reply.
  later_ = pkt("qC");
  at_ = 0;
  // Four bytes short of the end is two of the fake's instructions, so with no ^C in later_ the run
  // ends by exiting, with W00.
  port_.regs[int(CoreReg::Pc)] = port_.endPc - 4;
  EXPECT_EQ(feed(pkt("c")), "+" + pkt("W00"));
}

}  // namespace
