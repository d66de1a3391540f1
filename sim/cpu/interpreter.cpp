/*
 * Decodes a block of Thumb-2 machine code into an array of Op records and runs it on a register
 * State and a Bus. Block::decode walks the bytes, carries the IT state along, has a Decoder fill
 * one Op per instruction, and yields null if an encoding is not accepted. Block::run then jumps
 * from handler to handler by Op::label until a branch, a refusal, a stopped device access or the
 * sentinel Op ends it. Memory goes through where(), which picks host bytes, a device window or
 * refusal. A refused instruction has changed nothing, and its pc, index and IT state go back in
 * the Outcome.
 */
#include "sim/cpu/interpreter.h"

#include <array>
#include <cstring>

namespace sim::cpu::interp {

namespace {

// The numeric order is the order of the jump table in run(), so a new kind needs its label at the
// same position there. kDp exists just while decoding: decode() replaces it with kDpFirst + 3 *
// alu + form.
enum Kind : uint8_t {
  kNop,
  kDp,  // data processing: alu, operand form
  kMovt,
  kMul,   // MUL/MLA/MLS: variant in alu
  kMull,  // UMULL/SMULL/UMLAL/SMLAL: variant in alu
  kDiv,   // sign in alu
  kClz,
  kRbit,
  kRev,
  kRev16,
  kRevsh,
  kExtend,  // size, sign, rotation in shN, rn 15: no add
  kBfx,     // sign in alu, lsb shN, width imm
  kBfi,     // rn 15: BFC; lsb shN, mask imm
  kLoad,
  kStore,
  kLoadD,
  kStoreD,
  kLdm,
  kStm,
  kB,
  kBl,
  kBx,
  kBlx,
  kCbz,
  kTb,
  kDpFirst,  // then 3 per Alu, by Form
};

// Also indexes the jump table, three entries per operation. With kDpFirst 26, kAdd (9) in register
// form (1) gets label 26 + 27 + 1 = 54, which must be L_dp_kAdd_1.
enum Alu : uint8_t {
  kAnd,
  kEor,
  kOrr,
  kOrn,
  kBic,
  kMov,
  kMvn,
  kTst,
  kTeq,
  kAdd,
  kAdc,
  kSub,
  kSbc,
  kRsb,
  kCmp,
  kCmn
};
// The first three values are offsets within an operation's three labels. kLiteral is for loads
// whose address is already known; on a data-processing op it would land on the next operation's
// labels.
enum Form : uint8_t { kImm, kReg, kRegReg, kLiteral };
// The first four values equal the two-bit shift type of the encodings, so the decoder stores that
// field directly. kRrx has no encoding of its own and comes from immShift.
enum Shift : uint8_t { kLsl, kLsr, kAsr, kRor, kRrx };

// Flags sit in the top four bits of apsr, so apsr >> 28 is NZCV as a number from 0 to 15.
constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
constexpr uint8_t kAlways = 14;
// Two labels past the data-processing ones: 74 for the sentinel that closes a block and 75 for an
// op whose condition must be tested first.
constexpr uint8_t kEndLabel = kDpFirst + 3 * 16, kCondLabel = kEndLabel + 1;

}  // namespace

// One decoded instruction. Fields change meaning with the kind, as the notes on Kind say; the
// defaults describe an unconditional NOP, so an encoding that is accepted without filling anything
// runs as one.
struct Op {
  uint8_t kind = kNop;
  uint8_t cond = kAlways;
  uint8_t alu = 0, form = 0;
  uint8_t rd = 0, rn = 0, rm = 0, ra = 0;  // ra: shift register, accumulator, Rt2, RdHi
  uint8_t setflags = 0;
  uint8_t shT = 0, shN = 0;
  uint8_t immC = 0;  // 0: carry unchanged, 1: carry cleared, 2: carry set
  // index 1 means the offset is applied before the access, 0 that the base itself is the address
  // and the offset goes to the writeback. For kLdm and kStm, 1 is increment after and 0 decrement
  // before.
  uint8_t size = 4, sign = 0, index = 1, wback = 0;
  // Not used to run the op, whose condition is already in cond; it is handed back when the op is
  // refused.
  uint8_t it = 0;  // ITSTATE at this instruction
  uint16_t list = 0;
  uint8_t nregs = 0;  // registers in list
  uint8_t label = 0;  // what run() jumps to: kind, or the condition first, or the block's end
  uint32_t imm = 0;   // immediate, signed offset, literal address, branch target
  uint32_t pc = 0;
  // Address of the following instruction, 2 or 4 bytes on; calls build their return address from
  // it.
  uint32_t next = 0;
};

namespace {

inline uint32_t ror(uint32_t v, unsigned n) {
  n &= 31;
  // A rotation by 0 is split off because v << 32 is undefined in C++.
  return n ? (v >> n) | (v << (32 - n)) : v;
}

// The architecture's Shift_C, for any amount (register shifts pass 0..255).
[[gnu::always_inline]] inline uint32_t shiftC(uint32_t v, unsigned type, unsigned n, uint32_t cin,
                                              uint32_t& cout) {
  // Must come before the test for zero, since RRX arrives with amount 0. With v = 3 and carry in 1
  // the result is 0x80000001 and the carry out 1.
  if (type == kRrx) {
    cout = v & 1;
    return (cin << 31) | (v >> 1);
  }
  // A zero amount leaves value and carry alone, and keeps n - 1 and 32 - n below in range for the
  // host's shifts.
  if (n == 0) {
    cout = cin;
    return v;
  }
  switch (type) {
    case kLsl:
      if (n < 32) {
        cout = (v >> (32 - n)) & 1;
        return v << n;
      }
      // At exactly 32 the last bit shifted out is bit 0; beyond that it is a zero. Amounts from 32
      // up are handled apart because the host's shift is undefined there.
      cout = n == 32 ? (v & 1) : 0;
      return 0;
    case kLsr:
      if (n < 32) {
        cout = (v >> (n - 1)) & 1;
        return v >> n;
      }
      cout = n == 32 ? (v >> 31) : 0;
      return 0;
    case kAsr:
      if (n < 32) {
        cout = (v >> (n - 1)) & 1;
        return uint32_t(int32_t(v) >> n);
      }
      // From 32 up, result and carry consist of copies of the sign bit.
      cout = v >> 31;
      return uint32_t(int32_t(v) >> 31);
    default: {
      // For a multiple of 32 such as 64 the value is unchanged, yet the carry still becomes its
      // bit 31, unlike a shift by 0.
      uint32_t r = ror(v, n);
      cout = r >> 31;
      return r;
    }
  }
}

// Which conditions hold, by NZCV: bit `cond` of kPasses[apsr >> 28].
constexpr std::array<uint16_t, 16> kPasses = [] {
  // Index f is NZCV and bit k answers condition k. For Z alone (f = 4), bits 0, 3, 5, 7, 9, 10, 13
  // and 14 are set, which is 0x66A9. Bit 15 stays clear, so condition 15 would not pass.
  std::array<uint16_t, 16> t{};
  for (unsigned f = 0; f < 16; ++f) {
    bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
    bool holds[15] = {z,       !z,     c,      !c,           n,           !n,  v, !v, c && !z,
                      !c || z, n == v, n != v, !z && n == v, z || n != v, true};
    for (unsigned k = 0; k < 15; ++k) t[f] = uint16_t(t[f] | (holds[k] ? 1u << k : 0));
  }
  return t;
}();

[[gnu::always_inline]] inline bool passed(uint32_t apsr, unsigned cond) {
  return (kPasses[apsr >> 28] >> cond) & 1;
}

inline void setReg(State& s, unsigned d, uint32_t v) { s.r[d] = v; }

// Leaves C and V as they were, which is what a flag-setting MUL needs.
inline void setNZ(State& s, uint32_t r) {
  s.apsr = (s.apsr & ~(kN | kZ)) | (r & kN) | (r == 0 ? kZ : 0);
}

// Where an access goes: 1 host bytes at p, 0 a device window, -1 refused.
[[gnu::always_inline]] inline int where(const Bus& bus, uint32_t a, unsigned n, bool write,
                                        uint8_t*& p) {
  // Misaligned accesses are refused. Sizes above 4 are register lists, which need word alignment
  // and not alignment to their whole length.
  if (a & (n > 4 ? 3 : n - 1)) return -1;
  for (unsigned i = 0; i < bus.areaCount; ++i) {
    const Bus::Area& ar = bus.areas[i];
    // An address below the base wraps to a large offset and fails the test against the size.
    // Comparing the bytes left avoids overflow: at offset 0xFE of 0x100 bytes, 2 remain, so a word
    // does not fit.
    uint32_t off = a - ar.base;
    if (off < ar.size && ar.size - off >= n) {
      // A write to a read-only area is refused here and is not offered to the device windows.
      if (write && !ar.writable) return -1;
      p = ar.bytes + off;
      return 1;
    }
  }
  // Windows are searched after the areas, so an area wins where both cover an address. The end is
  // exclusive and the sum is 64 bits wide: a word at 0xFFFFFFFC ends at 0x100000000 and does not
  // wrap to 0.
  for (unsigned i = 0; i < bus.windowCount; ++i)
    if (a >= bus.windows[i].first && uint64_t(a) + n <= bus.windows[i].second) return 0;
  return -1;
}

// memcpy lets p have any host alignment; the value is taken in host byte order. Halfwords and
// bytes come back zero-extended, and sign extension is left to the caller.
inline uint32_t readHost(const uint8_t* p, unsigned n) {
  if (n == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  if (n == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  return *p;
}

// Takes the low n bytes of v, so callers need not mask the register first.
inline void writeHost(uint8_t* p, unsigned n, uint32_t v) {
  if (n == 4)
    std::memcpy(p, &v, 4);
  else if (n == 2) {
    uint16_t h = uint16_t(v);
    std::memcpy(p, &h, 2);
  } else
    *p = uint8_t(v);
}

// Rule for targets read from a register or from memory: bit 0 must be set, which selects Thumb
// state, and the address must lie below 0xF0000000. Callers test it before they change a register,
// so a refusal leaves the state untouched.
inline bool goodTarget(uint32_t t) { return (t & 1) && t < 0xF0000000u; }

// ThumbExpandImm_C: the value and how it sets the carry (Op::immC).
inline uint32_t expandImm(uint32_t imm12, uint8_t& immC, bool& ok) {
  // With the top two bits clear, the byte is repeated in a pattern: 0x1AB gives 0x00AB00AB, 0x2AB
  // gives 0xAB00AB00 and 0x3AB gives 0xABABABAB. A zero byte is rejected in the repeating forms.
  // The carry is unchanged in all four.
  uint32_t b = imm12 & 0xFF;
  if ((imm12 >> 10) == 0) {
    immC = 0;
    switch ((imm12 >> 8) & 3) {
      case 0:
        return b;
      case 1:
        ok = ok && b;
        return b * 0x00010001u;
      case 2:
        ok = ok && b;
        return b * 0x01000100u;
      default:
        ok = ok && b;
        return b * 0x01010101u;
    }
  }
  // Otherwise the top five bits are a rotation of 8 to 31 and the byte's bit 7 is an implied one.
  // 0x400 rotates 0x80 by 8, giving 0x80000000.
  uint32_t v = ror(0x80 | (imm12 & 0x7F), imm12 >> 7);
  // The carry becomes bit 31 of the value, coded as 1 for clear and 2 for set.
  immC = uint8_t(1 + (v >> 31));
  return v;
}

int popcount(unsigned v) { return __builtin_popcount(v); }

// Turns one instruction into `op`. A false return rejects the encoding and may leave `op` half
// filled, which does no harm because decode() then drops the whole block. The helpers return true
// so that a case can end in a single return.
struct Decoder {
  uint32_t pc;
  // Position in an IT block: inside one, most 16-bit arithmetic leaves the flags alone, and a
  // change of pc is accepted just for the last instruction.
  bool inIt, lastInIt;
  Op& op;

  bool branchOk() const { return !inIt || lastInIt; }

  // Leaves form at its default; the callers that build a shift by register fill in form, rm, ra
  // and shT themselves.
  bool dp(Alu alu, unsigned d, unsigned n, bool s) {
    op.kind = kDp;
    op.alu = alu;
    op.rd = uint8_t(d);
    op.rn = uint8_t(n);
    op.setflags = s;
    return true;
  }
  bool dpImm(Alu alu, unsigned d, unsigned n, bool s, uint32_t imm, uint8_t immC = 0) {
    dp(alu, d, n, s);
    op.form = kImm;
    op.imm = imm;
    op.immC = immC;
    return true;
  }
  bool dpReg(Alu alu, unsigned d, unsigned n, bool s, unsigned m, unsigned type, unsigned amount) {
    dp(alu, d, n, s);
    op.form = kReg;
    op.rm = uint8_t(m);
    op.shT = uint8_t(type);
    op.shN = uint8_t(amount);
    return true;
  }
  // Encoded amount 0 stands for 32 with LSR and ASR and turns ROR into RRX; with LSL it stays 0,
  // meaning no shift.
  void immShift(unsigned type, unsigned imm5, unsigned& t, unsigned& n) {
    t = type;
    n = imm5;
    if ((type == kLsr || type == kAsr) && imm5 == 0) n = 32;
    if (type == kRor && imm5 == 0) t = kRrx;
  }
  // The signed offset is stored modulo 2^32, so run() can simply add it: -4 becomes 0xFFFFFFFC and
  // base + imm wraps to base - 4.
  bool mem(Kind k, unsigned size, bool sign, unsigned t, unsigned n, int32_t offset, bool index,
           bool wback) {
    op.kind = k;
    op.size = uint8_t(size);
    op.sign = sign;
    op.rd = uint8_t(t);
    op.rn = uint8_t(n);
    op.form = kImm;
    op.imm = uint32_t(offset);
    op.index = index;
    op.wback = wback;
    return true;
  }
  // Computes the full address now, from pc + 4 rounded down to a word. At pc 0x1002 the base is
  // 0x1004. run() then takes op.imm as the address and ignores rn.
  bool literal(Kind k, unsigned size, bool sign, unsigned t, bool add, uint32_t imm) {
    uint32_t base = (pc + 4) & ~3u;
    mem(k, size, sign, t, 15, 0, true, false);
    op.form = kLiteral;
    op.imm = add ? base + imm : base - imm;
    return true;
  }
  bool branch(Kind k, uint32_t target) {
    op.kind = k;
    op.imm = target;
    return true;
  }

  bool thumb16(uint16_t h);
  bool thumb32(uint16_t h1, uint16_t h2);
  bool dp32(unsigned opc, bool s, unsigned n, unsigned d, bool imm, uint32_t value, uint8_t immC,
            unsigned m, unsigned t, unsigned amount);
  bool loadStore32(uint16_t h1, uint16_t h2);
};

// Selects on the top five bits. `s` makes the usual 16-bit arithmetic set flags outside an IT
// block and not inside one; compares pass true and the high-register forms pass false.
bool Decoder::thumb16(uint16_t h) {
  bool s = !inIt;
  unsigned lo0 = h & 7, lo3 = (h >> 3) & 7, lo6 = (h >> 6) & 7, r8 = (h >> 8) & 7;
  unsigned imm8 = h & 0xFF;
  switch (h >> 11) {
    case 0:  // LSL imm (imm 0: MOVS)
      return dpReg(kMov, lo0, 0, s, lo3, kLsl, (h >> 6) & 31);
    case 1:
    case 2: {
      unsigned t, n;
      // h >> 11 is 1 or 2 here, the same numbers as kLsr and kAsr.
      immShift(h >> 11, (h >> 6) & 31, t, n);
      return dpReg(kMov, lo0, 0, s, lo3, t, n);
    }
    case 3:
      // lo6 is a register number in the first two forms and a 3-bit immediate in the other two.
      switch ((h >> 9) & 3) {
        case 0:
          return dpReg(kAdd, lo0, lo3, s, lo6, kLsl, 0);
        case 1:
          return dpReg(kSub, lo0, lo3, s, lo6, kLsl, 0);
        case 2:
          return dpImm(kAdd, lo0, lo3, s, lo6);
        default:
          return dpImm(kSub, lo0, lo3, s, lo6);
      }
    case 4:
      return dpImm(kMov, r8, 0, s, imm8);
    case 5:
      return dpImm(kCmp, 0, r8, true, imm8);
    case 6:
      return dpImm(kAdd, r8, r8, s, imm8);
    case 7:
      return dpImm(kSub, r8, r8, s, imm8);
    case 8:
      if (!(h & 0x400)) {  // data processing
        unsigned d = lo0, m = lo3;
        switch ((h >> 6) & 15) {
          case 0:
            return dpReg(kAnd, d, d, s, m, kLsl, 0);
          case 1:
            return dpReg(kEor, d, d, s, m, kLsl, 0);
          case 2:
          case 3:
          case 4:
          case 7: {
            // Indexed by opcode 2, 3, 4 or 7. The register being shifted is also the destination,
            // so d goes to both rd and rm, and the amount register goes to ra.
            static const uint8_t types[8] = {0, 0, kLsl, kLsr, kAsr, 0, 0, kRor};
            dp(kMov, d, 0, s);
            op.form = kRegReg;
            op.rm = uint8_t(d);
            op.ra = uint8_t(m);
            op.shT = types[(h >> 6) & 7];
            return true;
          }
          case 5:
            return dpReg(kAdc, d, d, s, m, kLsl, 0);
          case 6:
            return dpReg(kSbc, d, d, s, m, kLsl, 0);
          case 8:
            return dpReg(kTst, 0, d, true, m, kLsl, 0);
          case 9:
            // Negation, expressed as 0 - m through the reverse subtract.
            return dpImm(kRsb, d, m, s, 0);
          case 10:
            return dpReg(kCmp, 0, d, true, m, kLsl, 0);
          case 11:
            return dpReg(kCmn, 0, d, true, m, kLsl, 0);
          case 12:
            return dpReg(kOrr, d, d, s, m, kLsl, 0);
          case 13:
            op.kind = kMul;
            op.alu = 0;
            op.rd = uint8_t(d);
            op.rn = uint8_t(m);
            op.rm = uint8_t(d);
            op.setflags = s;
            return true;
          case 14:
            return dpReg(kBic, d, d, s, m, kLsl, 0);
          default:
            return dpReg(kMvn, d, 0, s, m, kLsl, 0);
        }
      } else {  // special data processing, branch and exchange
        // The fourth bit of d is bit 7 of the instruction. 0x4685 has low bits 5 and bit 7 set, so
        // d = 13 and m = 0.
        unsigned d = (h & 7) | ((h >> 4) & 8), m = (h >> 3) & 15;
        switch ((h >> 8) & 3) {
          case 0:
            // pc may be an operand here: run() keeps r[15] at the instruction's address plus 4,
            // the value the architecture reads.
            if (d == 15 && m == 15) return false;
            if (d == 15 && !branchOk()) return false;
            return dpReg(kAdd, d, d, false, m, kLsl, 0);
          case 1:
            // Two low registers belong to the other compare encoding, and pc is not accepted as an
            // operand.
            if ((d < 8 && m < 8) || d == 15 || m == 15) return false;
            return dpReg(kCmp, 0, d, true, m, kLsl, 0);
          case 2:
            if (d == 15 && !branchOk()) return false;
            return dpReg(kMov, d, 0, false, m, kLsl, 0);
          default:
            if (h & 7 || !branchOk()) return false;
            if (h & 0x80) {
              if (m == 15) return false;
              op.kind = kBlx;
            } else {
              op.kind = kBx;
            }
            op.rm = uint8_t(m);
            return true;
        }
      }
    case 9:
      return literal(kLoad, 4, false, r8, true, imm8 * 4);
    case 10:
    case 11: {
      // Indexed by the opcode: store word, half, byte, load signed byte, then load word, half,
      // byte, signed half.
      static const uint8_t sizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      unsigned o = (h >> 9) & 7;
      mem(o == 0 || o == 1 || o == 2 ? kStore : kLoad, sizes[o], o == 3 || o == 7, lo0, lo3, 0,
          true, false);
      // mem() has just set the immediate form, so this has to follow it; shN stays 0 and the index
      // register is unscaled.
      op.form = kReg;
      op.rm = uint8_t(lo6);
      return true;
    }
    case 12:
      return mem(kStore, 4, false, lo0, lo3, ((h >> 6) & 31) * 4, true, false);
    case 13:
      return mem(kLoad, 4, false, lo0, lo3, ((h >> 6) & 31) * 4, true, false);
    case 14:
      return mem(kStore, 1, false, lo0, lo3, (h >> 6) & 31, true, false);
    case 15:
      return mem(kLoad, 1, false, lo0, lo3, (h >> 6) & 31, true, false);
    case 16:
      return mem(kStore, 2, false, lo0, lo3, ((h >> 6) & 31) * 2, true, false);
    case 17:
      return mem(kLoad, 2, false, lo0, lo3, ((h >> 6) & 31) * 2, true, false);
    case 18:
      return mem(kStore, 4, false, r8, 13, imm8 * 4, true, false);
    case 19:
      return mem(kLoad, 4, false, r8, 13, imm8 * 4, true, false);
    case 20:
      // An address relative to pc is a constant by now, so it decodes to a plain move that leaves
      // the flags alone.
      return dpImm(kMov, r8, 0, false, ((pc + 4) & ~3u) + imm8 * 4);
    case 21:
      return dpImm(kAdd, r8, 13, false, imm8 * 4);
    case 22:
    case 23: {  // miscellaneous
      unsigned op7 = (h >> 5) & 0x7F;
      // The immediate counts words, so sp moves by 0 to 508 bytes.
      if ((op7 & 0x7C) == 0x00) return dpImm(kAdd, 13, 13, false, (h & 0x7F) * 4);
      if ((op7 & 0x7C) == 0x04) return dpImm(kSub, 13, 13, false, (h & 0x7F) * 4);
      if ((op7 & 0x28) == 0x08) {  // CBZ/CBNZ
        if (inIt) return false;
        op.rn = uint8_t(lo0);
        // 1 for CBNZ, 0 for CBZ; run() branches when the truth of "register is not zero" equals
        // it.
        op.alu = (h >> 11) & 1;
        // The offset is unsigned, so the branch goes forward, 0 to 126 bytes past pc + 4.
        return branch(kCbz, pc + 4 + ((((h >> 9) & 1) << 6) | (((h >> 3) & 31) << 1)));
      }
      if ((op7 & 0x78) == 0x10) {  // SXTH SXTB UXTH UXTB
        unsigned o = (h >> 6) & 3;
        op.kind = kExtend;
        op.rd = uint8_t(lo0);
        op.rm = uint8_t(lo3);
        op.rn = 15;
        // o runs SXTH, SXTB, UXTH, UXTB: the low bit picks the byte and the high bit the unsigned
        // form.
        op.size = o & 1 ? 1 : 2;
        op.sign = o < 2;
        return true;
      }
      if ((op7 & 0x70) == 0x20) {  // PUSH
        op.kind = kStm;
        op.rn = 13;
        // Bit 8 of the instruction is moved to bit 14, so it adds lr to the list. POP below moves
        // the same bit to 15, for pc.
        op.list = uint16_t(imm8 | ((h & 0x100) << 6));
        op.wback = 1;
        op.index = 0;  // decrement before
        return op.list != 0;
      }
      if ((op7 & 0x70) == 0x60) {  // POP
        op.kind = kLdm;
        op.rn = 13;
        op.list = uint16_t(imm8 | ((h & 0x100) << 7));
        op.wback = 1;
        op.index = 1;
        if (op.list & 0x8000 && !branchOk()) return false;
        return op.list != 0;
      }
      if ((op7 & 0x78) == 0x50) {  // REV REV16 REVSH
        unsigned o = (h >> 6) & 3;
        if (o == 2) return false;
        op.kind = o == 0 ? kRev : o == 1 ? kRev16 : kRevsh;
        op.rd = uint8_t(lo0);
        op.rm = uint8_t(lo3);
        return true;
      }
      if ((op7 & 0x78) == 0x78) {  // IT and hints
        if (h & 15) return false;  // IT is decoded by the caller
        return (h & 0xF0) == 0;    // NOP only
      }
      return false;
    }
    case 24:
    case 25: {  // STM/LDM
      bool load = h & 0x800;
      unsigned list = imm8;
      if (!list) return false;
      op.kind = load ? kLdm : kStm;
      op.rn = uint8_t(r8);
      op.list = uint16_t(list);
      op.index = 1;
      if (load) {
        // If the base is also loaded, the loaded value wins and there is no writeback.
        op.wback = !(list >> r8 & 1);
      } else {
        op.wback = 1;
        // The base stored is only defined when it is the lowest register.
        if (list >> r8 & 1 && (list & ((1u << r8) - 1))) return false;
      }
      return true;
    }
    case 26:
    case 27: {
      unsigned cond = (h >> 8) & 15;
      // Condition values 14 and 15 are not conditional branches in this encoding, and a branch
      // with its own condition may not stand in an IT block.
      if (cond >= 14 || inIt) return false;
      op.cond = uint8_t(cond);
      // The offset is a signed count of halfwords: 0xFE is -2, so the target is pc + 4 - 4, the
      // branch itself.
      return branch(kB, pc + 4 + uint32_t(int32_t(int8_t(imm8)) * 2));
    }
    case 28:
      if (!branchOk()) return false;
      // Shifting left by 21 puts the field's sign at bit 31; coming back by 20 instead of 21
      // leaves the offset doubled. 0xE7FE gives -4, a branch to itself.
      return branch(kB, pc + 4 + uint32_t((int32_t(uint32_t(h) << 21) >> 20)));
    default:
      return false;
  }
}

// Shared by the modified-immediate and shifted-register encodings, which use the same operation
// numbers. Destination 15 with the S bit turns AND, EOR, ADD and SUB into TST, TEQ, CMN and CMP;
// operand 15 turns ORR and ORN into MOV and MVN.
bool Decoder::dp32(unsigned opc, bool s, unsigned n, unsigned d, bool imm, uint32_t value,
                   uint8_t immC, unsigned m, unsigned t, unsigned amount) {
  Alu alu;
  bool test = false, spOk = false;
  switch (opc) {
    case 0:
      alu = kAnd;
      if (d == 15 && s) alu = kTst, test = true;
      break;
    case 1:
      alu = kBic;
      break;
    case 2:
      alu = kOrr;
      if (n == 15) alu = kMov, spOk = !s && !imm;
      break;
    case 3:
      alu = kOrn;
      if (n == 15) alu = kMvn;
      break;
    case 4:
      alu = kEor;
      if (d == 15 && s) alu = kTeq, test = true;
      break;
    case 8:
      alu = kAdd;
      if (d == 15 && s) alu = kCmn, test = true;
      // sp may be the result of an addition or subtraction just when it is also the first operand.
      spOk = n == 13;
      break;
    case 10:
      alu = kAdc;
      break;
    case 11:
      alu = kSbc;
      break;
    case 13:
      alu = kSub;
      if (d == 15 && s) alu = kCmp, test = true;
      spOk = n == 13;
      break;
    case 14:
      alu = kRsb;
      break;
    default:
      return false;
  }
  // After this, n = 15 is left with the two moves, which do not use it; it is then passed as 0.
  if (n == 15 && alu != kMov && alu != kMvn) return false;
  if (!test && (d == 15 || (d == 13 && !spOk))) return false;
  if (!imm && m == 15) return false;
  // Compares have no destination; dpRun returns before it would write one, so 0 is a filler.
  if (test) d = 0;
  if (imm) return dpImm(alu, d, n == 15 ? 0 : n, s, value, immC);
  return dpReg(alu, d, n == 15 ? 0 : n, s, m, t, amount);
}

bool Decoder::loadStore32(uint16_t h1, uint16_t h2) {
  bool sign = h1 & 0x100, load = h1 & 0x10;
  unsigned size = 1u << ((h1 >> 5) & 3), n = h1 & 15, t = h2 >> 12;
  // There is no signed store, and a word needs no sign extension; size 8 is not a single-register
  // access here.
  if (size == 8 || (sign && (!load || size == 4))) return false;
  Kind k = load ? kLoad : kStore;
  // Loading a word into pc is a branch. Byte and halfword loads with t = 15 are not loads into pc,
  // so they are rejected.
  if (t == 15) {
    if (!load || size != 4 || !branchOk()) return false;
  }
  if (t == 13 && size != 4) return false;
  if (n == 15) {
    if (!load) return false;
    return literal(k, size, sign, t, h1 & 0x80, h2 & 0xFFF);
  }
  if (h1 & 0x80) return mem(k, size, sign, t, n, int32_t(h2 & 0xFFF), true, false);
  if (h2 & 0x800) {
    bool p = h2 & 0x400, u = h2 & 0x200, w = h2 & 0x100;
    // p selects offset before access, u adds rather than subtracts, w writes the base back.
    // Neither p nor w has no meaning here, and p and u without w is the unprivileged form, which
    // is rejected.
    if ((p && u && !w) || (!p && !w)) return false;
    // Writeback to the register being transferred would leave two values for one register.
    if (w && n == t) return false;
    int32_t off = int32_t(h2 & 0xFF);
    // With p clear the access uses the base as it is and the base moves afterwards; the test above
    // ensures w is set then.
    return mem(k, size, sign, t, n, u ? off : -off, p, w);
  }
  if ((h2 & 0xFC0) != 0) return false;
  unsigned m = h2 & 15;
  if (m == 13 || m == 15) return false;
  mem(k, size, sign, t, n, 0, true, false);
  op.form = kReg;
  op.rm = uint8_t(m);
  op.shN = uint8_t((h2 >> 4) & 3);
  return true;
}

inline bool bad(unsigned r) { return r == 13 || r == 15; }

// Splits on bits 12 and 11 of the first halfword: 1 is multiple and dual transfers, table branches
// and shifted-register arithmetic; 2 is immediates and branches; 3 is single transfers, register
// operations, multiplies and divides. Unmatched encodings return false.
bool Decoder::thumb32(uint16_t h1, uint16_t h2) {
  unsigned op1 = (h1 >> 11) & 3;
  unsigned n = h1 & 15;
  if (op1 == 1) {
    if ((h1 & 0x600) == 0 && !(h1 & 0x40)) {  // load/store multiple
      unsigned opc = (h1 >> 7) & 3;
      bool w = h1 & 0x20, load = h1 & 0x10;
      if (opc != 1 && opc != 2) return false;
      unsigned list = h2;
      // A list needs at least two registers and may not hold sp. The checks below also keep the
      // base out of it under writeback, lr and pc from being loaded together, and pc from being
      // stored.
      if (n == 15 || popcount(list) < 2 || (list & 0x2000)) return false;
      if (w && (list >> n & 1)) return false;
      if (load) {
        if ((list & 0xC000) == 0xC000) return false;
        if (list & 0x8000 && !branchOk()) return false;
      } else if (list & 0xA000) {
        return false;
      }
      op.kind = load ? kLdm : kStm;
      op.rn = uint8_t(n);
      op.list = uint16_t(list);
      op.wback = w;
      op.index = opc == 1;  // increment after
      return true;
    }
    if ((h1 & 0x600) == 0) {  // dual, exclusive, table branch
      bool p = h1 & 0x100, u = h1 & 0x80, w = h1 & 0x20, load = h1 & 0x10;
      if (!p && !w) {
        if ((h1 & 0x1F0) == 0x0D0 && (h2 & 0xFFE0) == 0xF000) {  // TBB/TBH
          unsigned m = h2 & 15;
          // The base may be pc, which reads as the address just after this 4-byte instruction,
          // where the table then starts.
          if (bad(m) || n == 13 || !branchOk()) return false;
          op.kind = kTb;
          op.rn = uint8_t(n);
          op.rm = uint8_t(m);
          op.size = h2 & 0x10 ? 2 : 1;
          return true;
        }
        return false;
      }
      unsigned t = h2 >> 12, t2 = (h2 >> 8) & 15;
      uint32_t off = (h2 & 0xFF) * 4;
      // Neither sp nor pc can be half of a pair, so run() writes both results without a branch
      // check.
      if (bad(t) || bad(t2)) return false;
      if (load) {
        if (t == t2) return false;
        if (n == 15) {
          if (w) return false;
          literal(kLoadD, 4, false, t, u, off);
          op.ra = uint8_t(t2);
          return true;
        }
      } else if (n == 15) {
        return false;
      }
      // The base may be one of the pair just when it is not written back.
      if (w && (n == t || n == t2)) return false;
      mem(load ? kLoadD : kStoreD, 4, false, t, n, u ? int32_t(off) : -int32_t(off), p, w);
      op.ra = uint8_t(t2);
      return true;
    }
    if ((h1 & 0x600) == 0x200) {  // data processing, shifted register
      if (h2 & 0x8000) return false;
      unsigned t, amount;
      // The amount is split in the encoding: three bits above, two below.
      immShift((h2 >> 4) & 3, ((h2 >> 10) & 0x1C) | ((h2 >> 6) & 3), t, amount);
      return dp32((h1 >> 5) & 15, h1 & 0x10, n, (h2 >> 8) & 15, false, 0, 0, h2 & 15, t, amount);
    }
    return false;  // coprocessor
  }
  if (op1 == 2) {
    if (!(h2 & 0x8000)) {
      unsigned d = (h2 >> 8) & 15;
      // Gathers the immediate from its three fields into bits 11, 10 to 8 and 7 to 0.
      uint32_t imm12 = ((h1 & 0x400) << 1) | ((h2 >> 4) & 0x700) | (h2 & 0xFF);
      if (!(h1 & 0x200)) {  // modified immediate
        uint8_t immC;
        bool ok = true;
        uint32_t v = expandImm(imm12, immC, ok);
        if (!ok) return false;
        return dp32((h1 >> 5) & 15, h1 & 0x10, n, d, true, v, immC, 0, 0, 0);
      }
      unsigned opc = (h1 >> 4) & 31;
      switch (opc) {
        case 0:
        case 10:
          // The plain 12-bit add and subtract set no flags; sp can be the result just when it is
          // the operand.
          if (d == 15 || (d == 13 && n != 13)) return false;
          if (n == 15) {
            uint32_t base = (pc + 4) & ~3u;
            return dpImm(kMov, d, 0, false, opc == 0 ? base + imm12 : base - imm12);
          }
          return dpImm(opc == 0 ? kAdd : kSub, d, n, false, imm12);
        case 4:
        case 12: {
          if (bad(d)) return false;
          // Four more bits from n's position complete a 16-bit immediate, shared by MOVW and MOVT.
          uint32_t v = (n << 12) | imm12;
          if (opc == 4) return dpImm(kMov, d, 0, false, v);
          op.kind = kMovt;
          op.rd = uint8_t(d);
          op.imm = v;
          return true;
        }
        case 20:
        case 28:
        case 22: {
          unsigned lsb = ((h2 >> 10) & 0x1C) | ((h2 >> 6) & 3), w = h2 & 31;
          if (bad(d) || n == 13 || (n == 15 && opc != 22) || (h2 & 0x20) || (h1 & 0x400))
            return false;
          op.rd = uint8_t(d);
          op.rn = uint8_t(n);
          op.shN = uint8_t(lsb);
          if (opc == 22) {  // BFI/BFC: w is msb
            if (w < lsb) return false;
            op.kind = kBfi;
            // Mask of bits lsb to msb: for lsb 4 and msb 7 it is 256 - 16 = 0xF0. The first term
            // is 64 bits wide because msb 31 needs 2^32.
            op.imm = uint32_t((uint64_t(2) << w) - (1u << lsb));
            return true;
          }
          // w is the width less one, so lsb + w is the field's top bit and must stay within the
          // word.
          if (lsb + w > 31) return false;
          op.kind = kBfx;
          op.alu = opc == 20;
          op.imm = w + 1;
          return true;
        }
        default:
          return false;
      }
    }
    // branches and miscellaneous control
    switch (h2 & 0x5000) {
      case 0x0000: {
        // Condition fields 14 and 15 mark other instructions in this encoding, of which hints and
        // barriers are accepted below.
        if (((h1 >> 7) & 7) != 7) {
          if (inIt) return false;
          op.cond = uint8_t((h1 >> 6) & 15);
          // Here the two J bits are used as they stand, in a 21-bit offset; the longer branch
          // below combines them with the sign.
          uint32_t imm = ((h1 & 0x400) << 10) | ((h2 & 0x800) << 8) | ((h2 & 0x2000) << 5) |
                         ((h1 & 0x3F) << 12) | ((h2 & 0x7FF) << 1);
          return branch(kB, pc + 4 + uint32_t(int32_t(imm << 11) >> 11));
        }
        if (h1 == 0xF3AF && h2 == 0x8000) return true;  // NOP.W
        if (h1 == 0xF3BF &&
            ((h2 & 0xFFF0) == 0x8F40 || (h2 & 0xFFF0) == 0x8F50 || (h2 & 0xFFF0) == 0x8F60))
          return true;  // DSB DMB ISB: nothing to order here
        return false;
      }
      case 0x1000:
      case 0x5000: {
        if (!branchOk()) return false;
        uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
        // Each J bit is stored as the inverse of its offset bit XOR the sign. For 0xF7FF 0xFFFE,
        // S, J1 and J2 are 1, so I1 and I2 are 1 and the offset is -4: a call to itself.
        uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
        uint32_t imm =
            (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
        uint32_t target = pc + 4 + uint32_t(int32_t(imm << 7) >> 7);
        return branch(h2 & 0x4000 ? kBl : kB, target);
      }
      default:
        return false;
    }
  }
  // op1 == 3
  if ((h1 & 0x600) == 0) {
    if ((h1 & 0x110) == 0x100) return false;  // SIMD structures
    return loadStore32(h1, h2);
  }
  unsigned d = (h2 >> 8) & 15, m = h2 & 15;
  if ((h1 & 0x700) == 0x200) {  // data processing, register
    if ((h2 & 0xF000) != 0xF000) return false;
    unsigned o1 = (h1 >> 4) & 15, o2 = (h2 >> 4) & 15;
    // Shift by register: o1 holds the shift type above the S bit, hence o1 >> 1 and o1 & 1.
    if (o1 < 8 && o2 == 0) {
      if (bad(d) || bad(n) || bad(m)) return false;
      dp(kMov, d, 0, o1 & 1);
      op.form = kRegReg;
      op.rm = uint8_t(n);
      op.ra = uint8_t(m);
      op.shT = uint8_t(o1 >> 1);
      return true;
    }
    // o1 is 0 SXTH, 1 UXTH, 4 SXTB, 5 UXTB; the low two bits of o2 rotate by 0, 8, 16 or 24 before
    // the extension.
    if ((o2 & 0xC) == 0x8 && (o1 == 0 || o1 == 1 || o1 == 4 || o1 == 5)) {
      if (bad(d) || bad(m) || n == 13) return false;
      op.kind = kExtend;
      op.rd = uint8_t(d);
      op.rn = uint8_t(n);
      op.rm = uint8_t(m);
      op.size = o1 & 4 ? 1 : 2;
      op.sign = !(o1 & 1);
      op.shN = uint8_t((o2 & 3) * 8);
      return true;
    }
    if ((o1 & 0xC) == 0x8 && (o2 & 0xC) == 0x8) {
      // The source register is encoded twice in these instructions, and both copies must agree.
      if (n != m || bad(d) || bad(m)) return false;
      unsigned a = o1 & 3, b = o2 & 3;
      op.rd = uint8_t(d);
      op.rm = uint8_t(m);
      if (a == 1) {
        static const uint8_t kinds[4] = {kRev, kRev16, kRbit, kRevsh};
        op.kind = kinds[b];
        return true;
      }
      if (a == 3 && b == 0) {
        op.kind = kClz;
        return true;
      }
    }
    return false;
  }
  unsigned ra = h2 >> 12;
  if ((h1 & 0x780) == 0x300) {  // multiply, multiply accumulate
    unsigned o1 = (h1 >> 4) & 7, o2 = (h2 >> 4) & 15;
    if (o1 != 0 || o2 > 1 || bad(d) || bad(n) || bad(m) || ra == 13) return false;
    if (ra == 15 && o2 == 1) return false;
    op.kind = kMul;
    // 0 is the plain product, 1 adds it to ra, 2 subtracts it from ra. Accumulator 15 is the mark
    // of a plain multiply.
    op.alu = ra == 15 ? 0 : o2 == 0 ? 1 : 2;
    op.rd = uint8_t(d);
    op.rn = uint8_t(n);
    op.rm = uint8_t(m);
    op.ra = uint8_t(ra);
    return true;
  }
  if ((h1 & 0x780) == 0x380) {  // long multiply, divide
    unsigned o1 = (h1 >> 4) & 7, o2 = (h2 >> 4) & 15;
    if (bad(d) || bad(n) || bad(m)) return false;
    op.rn = uint8_t(n);
    op.rm = uint8_t(m);
    if ((o1 == 1 || o1 == 3) && o2 == 15) {
      if (ra != 15) return false;
      op.kind = kDiv;
      op.alu = o1 == 1;
      op.rd = uint8_t(d);
      return true;
    }
    // The two halves of the result need different registers.
    if (o2 != 0 || bad(ra) || ra == d) return false;
    op.kind = kMull;
    op.rd = uint8_t(ra);  // RdLo
    op.ra = uint8_t(d);   // RdHi
    // Bit 0 of alu means unsigned and values from 2 up accumulate; run() tests exactly those two
    // properties.
    switch (o1) {
      case 0:
        op.alu = 0;
        return true;  // SMULL
      case 2:
        op.alu = 1;
        return true;  // UMULL
      case 4:
        op.alu = 2;
        return true;  // SMLAL
      case 6:
        op.alu = 3;
        return true;  // UMLAL
      default:
        return false;
    }
  }
  return false;
}

// One data-processing op, its operation and operand form fixed: true where it wrote pc.
template <unsigned A, unsigned F>
[[gnu::always_inline]] inline bool dpRun(const Op& op, State& s) {
  uint32_t* r = s.r;
  // The carry out starts as the carry in, so an operand that does not touch it keeps the flag.
  uint32_t cin = (s.apsr >> 29) & 1, carry = cin, b;
  switch (F) {
    case kImm:
      b = op.imm;
      // Maps 1 to a clear carry and 2 to a set one.
      if (op.immC) carry = op.immC - 1u;
      break;
    case kReg:
      b = shiftC(r[op.rm], op.shT, op.shN, cin, carry);
      break;
    default:
      // The low byte of the register is the amount, so 256 counts as 0 and 33 as 33.
      b = shiftC(r[op.rm], op.shT, r[op.ra] & 0xFF, cin, carry);
      break;
  }
  uint32_t a = r[op.rn], res;
  bool arith = false;
  uint64_t wide = 0;
  int64_t swide = 0;
  switch (A) {
    case kAnd:
    case kTst:
      res = a & b;
      break;
    case kEor:
    case kTeq:
      res = a ^ b;
      break;
    case kOrr:
      res = a | b;
      break;
    case kOrn:
      res = a | ~b;
      break;
    case kBic:
      res = a & ~b;
      break;
    case kMov:
      res = b;
      break;
    case kMvn:
      res = ~b;
      break;
    default: {
      // The remaining operations become one addition x + y + c. Subtracting is adding the
      // complement plus one, so a set carry means no borrow: 5 - 3 is 5 + 0xFFFFFFFC + 1 =
      // 0x100000002, result 2 and carry 1, while 3 - 5 gives 0xFFFFFFFE and carry 0.
      uint32_t x = a, y = b, c = 0;
      switch (A) {
        case kAdd:
        case kCmn:
          break;
        case kAdc:
          c = cin;
          break;
        case kSub:
        case kCmp:
          y = ~b, c = 1;
          break;
        case kSbc:
          y = ~b, c = cin;
          break;
        default:
          x = ~a, c = 1;
          break;  // RSB
      }
      // The sum is made twice, unsigned and signed. Bit 32 of the first is the carry; the second
      // differs from the 32-bit result on signed overflow, as 0x7FFFFFFF + 1 does, being
      // 2147483648 against -2147483648.
      wide = uint64_t(x) + y + c;
      swide = int64_t(int32_t(x)) + int32_t(y) + c;
      res = uint32_t(wide);
      arith = true;
    }
  }
  if (op.setflags) {
    uint32_t f = (res & kN) | (res == 0 ? kZ : 0);
    if (arith) {
      f |= (wide >> 32) ? kC : 0;
      f |= int64_t(int32_t(res)) != swide ? kV : 0;
    } else {
      // Logical operations take the carry from the operand's shift or immediate and keep V.
      f |= carry ? kC : 0;
      f |= s.apsr & kV;
    }
    s.apsr = (s.apsr & ~(kN | kZ | kC | kV)) | f;
  }
  if (A == kTst || A == kTeq || A == kCmp || A == kCmn) return false;
  // A write to pc drops bit 0 and returns true, which makes run() leave the block at the new
  // address.
  if (op.rd == 15) {
    r[15] = res & ~1u;
    return true;
  }
  setReg(s, op.rd, res);
  return false;
}

}  // namespace

Block::Block(uint32_t addr, uint32_t size) : addr_(addr), size_(size) {}
// Defined here because destroying ops_ needs the full definition of Op, given above.
Block::~Block() = default;

// All or nothing: an instruction cut off by the end of the bytes, a rejected encoding or an IT
// block left open gives null. On success ops_ holds the instructions and a closing sentinel; a
// size of 0 gives the sentinel alone.
std::unique_ptr<Block> Block::decode(const uint8_t* code, uint32_t addr, uint32_t size) {
  std::unique_ptr<Block> b(new Block(addr, size));
  uint8_t it = 0;
  uint32_t off = 0;
  while (off < size) {
    if (size - off < 2) return nullptr;
    // Instructions are little-endian halfwords. Top five bits of 0x1D or more announce a second
    // halfword.
    uint16_t h1 = uint16_t(code[off] | code[off + 1] << 8);
    bool wide = (h1 >> 11) >= 0x1D;
    if (wide && size - off < 4) return nullptr;
    Op op;
    op.pc = addr + off;
    op.next = op.pc + (wide ? 4 : 2);
    op.it = it;
    // The low four bits of the IT state are zero outside a block and 1000 at its last instruction.
    bool inIt = it & 15, last = (it & 15) == 8;
    Decoder d{op.pc, inIt, last, op};
    bool ok;
    if (!wide && (h1 & 0xFF00) == 0xBF00 && (h1 & 15)) {  // IT
      unsigned first = (h1 >> 4) & 15, mask = h1 & 15;
      // Rejects an IT inside another, condition 15, and "always" with a mask of more than one set
      // bit.
      if (inIt || first == 15 || (first == 14 && popcount(mask) != 1)) return nullptr;
      ok = true;
    } else {
      ok = wide ? d.thumb32(h1, uint16_t(code[off + 2] | code[off + 3] << 8)) : d.thumb16(h1);
    }
    if (!ok) return nullptr;
    // The upper half of the state is the condition for this instruction, then or else already
    // chosen by its lowest bit.
    if (inIt) op.cond = uint8_t(it >> 4);
    // The new state takes effect after the IT itself. Advancing shifts the low five bits: for
    // 0xBF0C the state 0x0C runs the first instruction under condition 0, becomes 0x18 for the
    // second under condition 1, and then 0.
    if (!wide && (h1 & 0xFF00) == 0xBF00 && (h1 & 15))
      it = uint8_t(h1 & 0xFF);
    else if (inIt)
      it = (it & 7) == 0 ? 0 : uint8_t((it & 0xE0) | ((it << 1) & 0x1F));
    b->ops_.push_back(op);
    off += wide ? 4 : 2;
  }
  // Conditions are stored in the ops and no IT state passes on when a block runs to its end, so
  // the IT block has to close within it.
  if (it & 15) return nullptr;
  // Final pass, once cond and form are settled: picks the specialised kind and sends conditional
  // ops to the test first.
  for (Op& op : b->ops_) {
    if (op.kind == kDp) op.kind = uint8_t(kDpFirst + 3 * op.alu + op.form);
    op.nregs = uint8_t(popcount(op.list));
    op.label = op.cond == kAlways ? op.kind : kCondLabel;
  }
  // Counted before the sentinel goes in, so it is the number of real instructions.
  b->count_ = uint32_t(b->ops_.size());
  // The sentinel lets run() step on without a bounds check: the jump after the last instruction
  // lands on L_end.
  Op end;
  end.pc = addr + size;
  end.label = kEndLabel;
  b->ops_.push_back(end);
  return b;
}

// Aligned: its many jump targets stay where a change elsewhere in the program cannot move them.
__attribute__((aligned(64))) Block::Outcome Block::run(State& s, Bus& bus) const {
  const Op* ops = ops_.data();
  const uint32_t count = count_;
  // The result's index equals the number of ops passed before this one. Handlers call this before
  // changing registers, memory or devices, so the instruction can still be carried out from the
  // start.
  auto refuse = [&](uint32_t i) {
    s.r[15] = ops[i].pc;
    return Outcome{i, true, ops[i].it};
  };
  // A device access that stopped the run: the library leaves the block at once, the access's
  // instruction without its results, the pc at the block's start.
  auto abandon = [&](uint32_t i) {
    s.r[15] = addr_;
    return Outcome{i, false, 0, true};
  };
// Belongs after each bus call and before its results are stored, so that a stopped access leaves
// its destination registers as they were.
#define SIM_ABANDONED_IF_STOPPED \
  if (bus.stopped) [[unlikely]]  \
  return abandon(i)
  // Threaded: each instruction's code jumps to the next one's itself, so that the host
  // predicts each of those jumps on its own.
  static const void* const kLabels[] = {
      &&L_kNop,      &&L_kNop,      &&L_kMovt,     &&L_kMul,      &&L_kMull,     &&L_kDiv,
      &&L_kClz,      &&L_kRbit,     &&L_kRev,      &&L_kRev16,    &&L_kRevsh,    &&L_kExtend,
      &&L_kBfx,      &&L_kBfi,      &&L_kLoad,     &&L_kStore,    &&L_kLoadD,    &&L_kStoreD,
      &&L_kLdm,      &&L_kStm,      &&L_kB,        &&L_kBl,       &&L_kBx,       &&L_kBlx,
      &&L_kCbz,      &&L_kTb,       &&L_dp_kAnd_0, &&L_dp_kAnd_1, &&L_dp_kAnd_2, &&L_dp_kEor_0,
      &&L_dp_kEor_1, &&L_dp_kEor_2, &&L_dp_kOrr_0, &&L_dp_kOrr_1, &&L_dp_kOrr_2, &&L_dp_kOrn_0,
      &&L_dp_kOrn_1, &&L_dp_kOrn_2, &&L_dp_kBic_0, &&L_dp_kBic_1, &&L_dp_kBic_2, &&L_dp_kMov_0,
      &&L_dp_kMov_1, &&L_dp_kMov_2, &&L_dp_kMvn_0, &&L_dp_kMvn_1, &&L_dp_kMvn_2, &&L_dp_kTst_0,
      &&L_dp_kTst_1, &&L_dp_kTst_2, &&L_dp_kTeq_0, &&L_dp_kTeq_1, &&L_dp_kTeq_2, &&L_dp_kAdd_0,
      &&L_dp_kAdd_1, &&L_dp_kAdd_2, &&L_dp_kAdc_0, &&L_dp_kAdc_1, &&L_dp_kAdc_2, &&L_dp_kSub_0,
      &&L_dp_kSub_1, &&L_dp_kSub_2, &&L_dp_kSbc_0, &&L_dp_kSbc_1, &&L_dp_kSbc_2, &&L_dp_kRsb_0,
      &&L_dp_kRsb_1, &&L_dp_kRsb_2, &&L_dp_kCmp_0, &&L_dp_kCmp_1, &&L_dp_kCmp_2, &&L_dp_kCmn_0,
      &&L_dp_kCmn_1, &&L_dp_kCmn_2, &&L_end,       &&L_cond};
  // Catches a missing or extra label, but not two that are swapped; the order has to be kept by
  // hand with Kind and Alu.
  static_assert(std::size(kLabels) == kCondLabel + 1);
  uint32_t* r = s.r;
  const Op* opp = ops;
// The op pointer is the sole position kept; the index is derived from it when an Outcome needs
// one.
#define op (*opp)
#define i uint32_t(opp - ops)
// The block ends in a sentinel op; a conditional one goes through its condition first.
#define SIM_NEXT             \
  do {                       \
    ++opp;                   \
    r[15] = op.pc + 4;       \
    goto* kLabels[op.label]; \
  } while (0)
  // r[15] holds the instruction's address plus 4 while it runs, so handlers can read pc as an
  // ordinary register. SIM_NEXT does the same for later ops.
  r[15] = op.pc + 4;
  goto* kLabels[op.label];
  {
  L_end:
    goto finished;
  L_cond:
    // A skipped op still counts in the index. One that passes jumps by kind, since its label leads
    // back here.
    if (!passed(s.apsr, op.cond)) SIM_NEXT;
    goto* kLabels[op.kind];
  L_kNop:
    SIM_NEXT;
// Makes the three handlers of one operation. The operation and form are template arguments, so
// dpRun's switches are settled at compile time. A write to pc ends the run, counting this op as
// done.
#define DP_LABELS(A)                                                            \
  L_dp_##A##_0 : if (dpRun<A, kImm>(op, s)) return Outcome{i + 1, false, 0};    \
  SIM_NEXT;                                                                     \
  L_dp_##A##_1 : if (dpRun<A, kReg>(op, s)) return Outcome{i + 1, false, 0};    \
  SIM_NEXT;                                                                     \
  L_dp_##A##_2 : if (dpRun<A, kRegReg>(op, s)) return Outcome{i + 1, false, 0}; \
  SIM_NEXT;
    DP_LABELS(kAnd)
    DP_LABELS(kEor)
    DP_LABELS(kOrr)
    DP_LABELS(kOrn)
    DP_LABELS(kBic)
    DP_LABELS(kMov)
    DP_LABELS(kMvn)
    DP_LABELS(kTst)
    DP_LABELS(kTeq)
    DP_LABELS(kAdd)
    DP_LABELS(kAdc)
    DP_LABELS(kSub)
    DP_LABELS(kSbc)
    DP_LABELS(kRsb)
    DP_LABELS(kCmp)
    DP_LABELS(kCmn)
#undef DP_LABELS
  L_kMovt:
    r[op.rd] = (r[op.rd] & 0xFFFF) | (op.imm << 16);
    SIM_NEXT;
  L_kMul : {
    uint32_t res = r[op.rn] * r[op.rm];
    if (op.alu == 1) res = r[op.ra] + res;
    if (op.alu == 2) res = r[op.ra] - res;
    r[op.rd] = res;
    if (op.setflags) setNZ(s, res);
    SIM_NEXT;
  }
  L_kMull : {
    // alu 0 and 2 multiply as signed: -1 times 2 leaves 0xFFFFFFFF in the high register and
    // 0xFFFFFFFE in the low one.
    uint64_t res;
    if (op.alu & 1)
      res = uint64_t(r[op.rn]) * r[op.rm];
    else
      res = uint64_t(int64_t(int32_t(r[op.rn])) * int32_t(r[op.rm]));
    // The old accumulator pair is read before either half is written.
    if (op.alu >= 2) res += (uint64_t(r[op.ra]) << 32) | r[op.rd];
    r[op.rd] = uint32_t(res);
    r[op.ra] = uint32_t(res >> 32);
    SIM_NEXT;
  }
  L_kDiv : {
    uint32_t m = r[op.rm], n = r[op.rn];
    // Division by zero is refused, which also keeps the host from dividing by zero.
    if (m == 0) return refuse(i);
    // The one signed quotient that does not fit, -2^31 / -1, would be undefined on the host; the
    // result is 0x80000000.
    if (op.alu)
      r[op.rd] = (n == 0x80000000u && m == 0xFFFFFFFFu) ? n : uint32_t(int32_t(n) / int32_t(m));
    else
      r[op.rd] = n / m;
    SIM_NEXT;
  }
  L_kClz:
    // The builtin is undefined for 0, where the instruction gives 32.
    r[op.rd] = r[op.rm] ? uint32_t(__builtin_clz(r[op.rm])) : 32;
    SIM_NEXT;
  L_kRbit : {
    uint32_t v = r[op.rm], o = 0;
    for (int k = 0; k < 32; ++k) o |= ((v >> k) & 1) << (31 - k);
    r[op.rd] = o;
    SIM_NEXT;
  }
  L_kRev:
    r[op.rd] = __builtin_bswap32(r[op.rm]);
    SIM_NEXT;
  L_kRev16 : {
    uint32_t v = r[op.rm];
    // Swaps the bytes within each half: 0x11223344 becomes 0x22114433.
    r[op.rd] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
    SIM_NEXT;
  }
  L_kRevsh : {
    uint32_t v = r[op.rm];
    // Swaps the low two bytes and extends the sign: 0x80 becomes 0x8000 and then 0xFFFF8000.
    r[op.rd] = uint32_t(int32_t(int16_t(uint16_t(((v & 0xFF) << 8) | ((v >> 8) & 0xFF)))));
    SIM_NEXT;
  }
  L_kExtend : {
    uint32_t v = ror(r[op.rm], op.shN);
    if (op.size == 1)
      v = op.sign ? uint32_t(int32_t(int8_t(v))) : (v & 0xFF);
    else
      v = op.sign ? uint32_t(int32_t(int16_t(v))) : (v & 0xFFFF);
    if (op.rn != 15) v += r[op.rn];
    r[op.rd] = v;
    SIM_NEXT;
  }
  L_kBfx : {
    uint32_t v = r[op.rn] >> op.shN;
    unsigned w = op.imm;
    // A width of 32 occurs with lsb 0 and needs no masking; 1u << 32 would be undefined. For the
    // signed form, field 0xF of width 4 becomes 0xFFFFFFFF.
    if (w < 32) {
      if (op.alu)
        v = uint32_t(int32_t(v << (32 - w)) >> (32 - w));
      else
        v &= (1u << w) - 1;
    }
    r[op.rd] = v;
    SIM_NEXT;
  }
  L_kBfi : {
    // The source is shifted to the field's place and the mask keeps the other bits of rd; BFC
    // inserts zeros.
    uint32_t src = op.rn == 15 ? 0 : r[op.rn] << op.shN;
    r[op.rd] = (r[op.rd] & ~op.imm) | (src & op.imm);
    SIM_NEXT;
  }
  L_kLoad:
  L_kStore : {
    uint32_t base = r[op.rn], addr, offAddr;
    if (op.form == kLiteral) {
      addr = offAddr = op.imm;
    } else {
      offAddr = base + (op.form == kReg ? r[op.rm] << op.shN : op.imm);
      // A post-indexed access goes to the old base, while offAddr is what the writeback stores.
      addr = op.index ? offAddr : base;
    }
    uint8_t* p = nullptr;
    bool store = op.kind == kStore;
    int w = where(bus, addr, op.size, store, p);
    if (w < 0) return refuse(i);
    if (store) {
      uint32_t v = r[op.rd];
      if (w)
        writeHost(p, op.size, v);
      else {
        // A device gets just the bits of the access size. Size 4 is split off because the mask
        // would need a shift by 32.
        bus.deviceStore(addr, op.size, op.size == 4 ? v : v & ((1u << (8 * op.size)) - 1));
        SIM_ABANDONED_IF_STOPPED;
      }
      // The base moves after the store went through, so a stopped access leaves it unchanged.
      if (op.wback) setReg(s, op.rn, offAddr);
      SIM_NEXT;
    }
    if (op.rd == 15) {
      // A load into pc must come from host memory: a bad target is refused as if nothing had
      // happened, and a device read could not be taken back.
      if (!w) return refuse(i);
      uint32_t t = readHost(p, 4);
      if (!goodTarget(t)) return refuse(i);
      if (op.wback) setReg(s, op.rn, offAddr);
      r[15] = t & ~1u;
      return Outcome{i + 1, false, 0};
    }
    uint32_t v;
    if (w)
      v = readHost(p, op.size);
    else {
      v = bus.deviceLoad(addr, op.size);
      SIM_ABANDONED_IF_STOPPED;
    }
    // Signed loads are bytes or halfwords; the decoder rejects signed words.
    if (op.sign) v = op.size == 1 ? uint32_t(int32_t(int8_t(v))) : uint32_t(int32_t(int16_t(v)));
    if (op.wback) setReg(s, op.rn, offAddr);
    setReg(s, op.rd, v);
    SIM_NEXT;
  }
  L_kLoadD:
  L_kStoreD : {
    uint32_t base = r[op.rn], addr, offAddr;
    if (op.form == kLiteral) {
      addr = offAddr = op.imm;
    } else {
      offAddr = base + op.imm;
      addr = op.index ? offAddr : base;
    }
    bool store = op.kind == kStoreD;
    uint8_t *p0 = nullptr, *p1 = nullptr;
    // Both words are placed before either moves, so a refusal leaves no half-done transfer. They
    // may lie in different areas, or one in memory and one in a device.
    int w0 = where(bus, addr, 4, store, p0), w1 = where(bus, addr + 4, 4, store, p1);
    if (w0 < 0 || w1 < 0) return refuse(i);
    if (store) {
      uint32_t lo = r[op.rd], hi = r[op.ra];
      if (w0)
        writeHost(p0, 4, lo);
      else {
        bus.deviceStore(addr, 4, lo);
        SIM_ABANDONED_IF_STOPPED;
      }
      if (w1)
        writeHost(p1, 4, hi);
      else {
        bus.deviceStore(addr + 4, 4, hi);
        SIM_ABANDONED_IF_STOPPED;
      }
    } else {
      uint32_t lo = w0 ? readHost(p0, 4) : bus.deviceLoad(addr, 4);
      SIM_ABANDONED_IF_STOPPED;
      uint32_t hi = w1 ? readHost(p1, 4) : bus.deviceLoad(addr + 4, 4);
      SIM_ABANDONED_IF_STOPPED;
      // Written after both loads have succeeded, so a stop at the second leaves both registers as
      // they were.
      r[op.rd] = lo;
      r[op.ra] = hi;
    }
    if (op.wback) setReg(s, op.rn, offAddr);
    SIM_NEXT;
  }
  L_kLdm:
  L_kStm : {
    unsigned list = op.list, nregs = op.nregs;
    uint32_t base = r[op.rn];
    // The lowest register goes to the lowest address in both directions. Pushing r4 and lr with sp
    // at 0x20001000 starts at 0x20000FF8, puts lr at 0x20000FFC and leaves sp at 0x20000FF8.
    uint32_t start = op.index ? base : base - 4 * nregs;
    uint32_t end = op.index ? base + 4 * nregs : start;
    bool store = op.kind == kStm;
    // The usual case, a stack: every word in one memory.
    if (uint8_t * p; where(bus, start, 4 * nregs, store, p) > 0) {
      if (store) {
        // Takes registers from the lowest set bit up. Storing before the writeback means a base in
        // the list is saved with its old value.
        for (unsigned l = list; l; l &= l - 1, p += 4) writeHost(p, 4, r[__builtin_ctz(l)]);
        if (op.wback) setReg(s, op.rn, end);
        SIM_NEXT;
      }
      // pc is the highest register, so its word is the last. It is checked before a register
      // changes, so a bad target can still be refused; without pc in the list the value is unused.
      uint32_t target = readHost(p + 4 * (nregs - 1), 4);
      if ((list & 0x8000) && !goodTarget(target)) return refuse(i);
      if (op.wback) setReg(s, op.rn, end);
      for (unsigned l = list & 0x7FFF; l; l &= l - 1, p += 4)
        setReg(s, unsigned(__builtin_ctz(l)), readHost(p, 4));
      if (list & 0x8000) {
        r[15] = target & ~1u;
        return Outcome{i + 1, false, 0};
      }
      SIM_NEXT;
    }
    // The slower path, for words spread over areas or devices. It settles where each word lives
    // before moving one, and a null entry marks a device word.
    uint8_t* ps[16];
    uint32_t vals[16];
    unsigned k = 0;
    for (unsigned reg = 0; reg < 16; ++reg) {
      if (!(list >> reg & 1)) continue;
      uint32_t a = start + 4 * k;
      int w = where(bus, a, 4, store, ps[k]);
      if (w < 0) return refuse(i);
      if (!w) ps[k] = nullptr;
      ++k;
    }
    if (store) {
      k = 0;
      for (unsigned reg = 0; reg < 16; ++reg) {
        if (!(list >> reg & 1)) continue;
        if (ps[k])
          writeHost(ps[k], 4, r[reg]);
        else {
          bus.deviceStore(start + 4 * k, 4, r[reg]);
          SIM_ABANDONED_IF_STOPPED;
        }
        ++k;
      }
      if (op.wback) setReg(s, op.rn, end);
      SIM_NEXT;
    }
    if (list & 0x8000) {
      // As for a single load, pc must come from host memory, and its target is checked before the
      // first device read.
      uint8_t* pp = ps[nregs - 1];
      if (!pp || !goodTarget(readHost(pp, 4))) return refuse(i);
    }
    // As the library loads: each word into its register at once, but for the base's
    // (after the writeback) and the pc's; a stopped load leaves the earlier ones loaded.
    k = 0;
    for (unsigned reg = 0; reg < 16; ++reg) {
      if (!(list >> reg & 1)) continue;
      vals[k] = ps[k] ? readHost(ps[k], 4) : bus.deviceLoad(start + 4 * k, 4);
      SIM_ABANDONED_IF_STOPPED;
      if (reg != op.rn && reg != 15) setReg(s, reg, vals[k]);
      ++k;
    }
    if (op.wback) setReg(s, op.rn, end);
    // Walks the list again to put the base's loaded value in after the writeback. The loop stops
    // short of pc, so k ends as the index of pc's word when the list has one.
    k = 0;
    for (unsigned reg = 0; reg < 15; ++reg)
      if (list >> reg & 1) {
        if (reg == op.rn) setReg(s, reg, vals[k]);
        ++k;
      }
    if (list & 0x8000) {
      r[15] = vals[k] & ~1u;
      return Outcome{i + 1, false, 0};
    }
    SIM_NEXT;
  }
  L_kB:
    r[15] = op.imm;
    return Outcome{i + 1, false, 0};
  L_kBl:
    // The return address carries bit 0 for Thumb state: a 4-byte call at 0x1000 leaves 0x1005 in
    // lr.
    r[14] = op.next | 1;
    r[15] = op.imm;
    return Outcome{i + 1, false, 0};
  L_kBx:
  L_kBlx : {
    // Read before lr is written, so a call through lr goes to its old value.
    uint32_t t = r[op.rm];
    if (!goodTarget(t)) return refuse(i);
    if (op.kind == kBlx) r[14] = op.next | 1;
    r[15] = t & ~1u;
    return Outcome{i + 1, false, 0};
  }
  L_kCbz:
    if ((r[op.rn] != 0) == bool(op.alu)) {
      r[15] = op.imm;
      return Outcome{i + 1, false, 0};
    }
    SIM_NEXT;
  L_kTb : {
    uint32_t a = r[op.rn] + (op.size == 2 ? r[op.rm] << 1 : r[op.rm]);
    uint8_t* p = nullptr;
    int w = where(bus, a, op.size, false, p);
    if (w < 0) return refuse(i);
    uint32_t v = w ? readHost(p, op.size) : bus.deviceLoad(a, op.size);
    SIM_ABANDONED_IF_STOPPED;
    // Table entries count halfwords forward from pc + 4: an entry of 3 goes to pc + 10.
    r[15] = op.pc + 4 + 2 * v;
    return Outcome{i + 1, false, 0};
  }
  }
finished:
#undef op
#undef i
#undef SIM_NEXT
  // The sentinel's jump left r[15] at the block's end plus 4; running off the end must leave the
  // address just after the block.
  s.r[15] = addr_ + size_;
  return Outcome{count, false, 0};
#undef SIM_ABANDONED_IF_STOPPED
}

}  // namespace sim::cpu::interp
