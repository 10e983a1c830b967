/*
 * Loads a mode description, compiles its procedure sections into instruction lists and runs them
 * as small register programs that read and write VGA ports. load reads the text line by line,
 * filling mode records through key and code through instruction, while finish resolves the jumps.
 * The result sits in the single global file, where svpmi_find_mode picks the current mode and
 * svpmi_get_func looks up procedures, so one of the open calls must come first. A descriptor
 * shares ownership of its code, so svpmi_exec needs nothing from file.
 */
#include "platform/display/svpmi.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display/dix.h"
#include "platform/display/textline.h"
#include "platform/display/vgaio.h"

namespace
{

enum class Op {
    outb,
    outw,
    inb,
    mov,
    and_,
    or_,
    xor_,
    add,
    sub,
    shl,
    shr,
    cmp,
    jz,
    jnz,
    jlt,
    jge,
    jmp,
    ret
};

// v is a register or argument number for reg and arg, and the value itself for imm.
struct Operand {
    enum Kind : uint8_t { none, reg, arg, imm } kind = none;
    uint32_t v = 0;
};

// target is an index into the procedure's code, unset until finish has run; line is kept for
// messages while running.
struct Insn {
    Op op;
    Operand a, b;
    int target = -1; // jumps
    int line = 0;
};

// Bounds both r0-r7 and a0-a7; operand relies on it being a single digit.
constexpr int kNumRegs = 8;
constexpr uint16_t kPortLow = 0x3B0, kPortHigh = 0x3DF;
constexpr size_t kMaxLine = 1024, kMaxFile = 1 << 20;

struct Mode {
    svpmi_modeinfo info{};
    std::map<std::string, std::shared_ptr<const std::vector<Insn>>> procs;
};

// current points into modes, which is safe to hold because modes no longer grows once load has
// returned. Procedures are shared pointers so that descriptors can outlive this object.
struct File {
    std::string path;
    std::map<std::string, std::shared_ptr<const std::vector<Insn>>> adapter;
    std::vector<Mode> modes;
    const Mode *current = nullptr;
};
std::unique_ptr<File> file;

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Parses a whole decimal or 0x number into [0, limit].
bool number(std::string_view s, uint64_t limit, uint32_t *out)
{
    if (s.empty())
        return false;
    int base = 10;
    // A bare "0x" is too short for this test, so it is read as decimal and fails at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // The limit is checked after each digit and no caller passes more than 32 bits, so the
        // 64-bit v cannot overflow here.
        v = v * base + d;
        if (v > limit)
            return false;
    }
    *out = uint32_t(v);
    return true;
}

// "r3" is register 3 and "a0" the first argument; other text must be an unsigned 32-bit number.
// "r8" therefore fails in number, and so does a minus sign: -1 has to be written 0xFFFFFFFF.
bool operand(std::string_view s, Operand *o)
{
    s = trim(s);
    if (s.size() == 2 && (s[0] == 'r' || s[0] == 'a') && s[1] >= '0' && s[1] < '0' + kNumRegs) {
        o->kind = s[0] == 'r' ? Operand::reg : Operand::arg;
        o->v = uint32_t(s[1] - '0');
        return true;
    }
    o->kind = Operand::imm;
    return number(s, 0xFFFFFFFFu, &o->v);
}

struct Parser {
    const char *path;
    int line = 0;
    bool ok = true;

    // Only the first error is printed. ok then stays false, which ends the reading loop in load
    // and makes it return null.
    void error(const char *what, std::string_view detail = {})
    {
        std::string d(detail);
        if (ok)
            ErrorF("svpmi: %s:%d: %s%s%s\n", path, line, what, d.empty() ? "" : ": ", d.c_str());
        ok = false;
    }
};

// Each fixup pairs the index of a jump with its label name; fixupLines runs parallel to it, so
// both must be pushed together.
struct Section {
    std::string name;
    std::vector<Insn> code;
    std::map<std::string, int> labels;
    std::vector<std::pair<size_t, std::string>> fixups;
    std::vector<int> fixupLines;
};

const std::map<std::string_view, Op> kOps = {
    {"outb", Op::outb}, {"outw", Op::outw}, {"inb", Op::inb}, {"mov", Op::mov}, {"and", Op::and_},
    {"or", Op::or_},    {"xor", Op::xor_},  {"add", Op::add}, {"sub", Op::sub}, {"shl", Op::shl},
    {"shr", Op::shr},   {"cmp", Op::cmp},   {"jz", Op::jz},   {"jnz", Op::jnz}, {"jlt", Op::jlt},
    {"jge", Op::jge},   {"jmp", Op::jmp},   {"ret", Op::ret}};

// Compiles one line and appends it to the section. On an error nothing is appended, and the
// parser's ok flag carries the failure back.
void instruction(Parser &p, Section &sec, std::string_view s)
{
    size_t sp = s.find_first_of(" \t");
    std::string_view mnem = s.substr(0, sp),
                     rest = sp == std::string_view::npos ? "" : trim(s.substr(sp));
    auto it = kOps.find(mnem);
    if (it == kOps.end())
        return p.error("unknown instruction", mnem);
    Insn in{it->second, {}, {}, -1, p.line};
    std::vector<std::string_view> args;
    // An empty piece between commas counts as an operand, so "mov r0,,r1" has three and is refused
    // by want.
    while (!rest.empty()) {
        size_t c = rest.find(',');
        args.push_back(trim(rest.substr(0, c)));
        if (c == std::string_view::npos)
            break;
        rest = trim(rest.substr(c + 1));
    }
    auto want = [&](size_t n) {
        if (args.size() != n)
            p.error("wrong number of operands", mnem);
        return args.size() == n;
    };
    switch (in.op) {
    case Op::jz:
    case Op::jnz:
    case Op::jlt:
    case Op::jge:
    case Op::jmp:
        if (!want(1))
            return;
        // The label may stand further down, so the jump is noted under the index it is about to
        // get from push_back below, and finish fills in the target.
        sec.fixups.push_back({sec.code.size(), std::string(args[0])});
        sec.fixupLines.push_back(p.line);
        break;
    case Op::ret:
        // When want fails it has already reported the count, and the second message is then
        // suppressed by error.
        if (!want(1) || !operand(args[0], &in.a))
            return p.error("bad operand", s);
        break;
    case Op::inb:
        if (!want(2) || !operand(args[0], &in.a) || in.a.kind != Operand::reg ||
            !operand(args[1], &in.b))
            return p.error("inb needs a register and a port", s);
        break;
    case Op::outb:
    case Op::outw:
    case Op::cmp:
        if (!want(2) || !operand(args[0], &in.a) || !operand(args[1], &in.b))
            return p.error("bad operand", s);
        break;
    // The remaining operations write their result to the first operand. svpmi_exec dereferences
    // dst for them without a test, so this register check must stay.
    default:
        if (!want(2) || !operand(args[0], &in.a) || in.a.kind != Operand::reg ||
            !operand(args[1], &in.b))
            return p.error("needs a register and an operand", s);
    }
    // Immediate ports are checked now; register ports when they run.
    if ((in.op == Op::outb || in.op == Op::outw) && in.a.kind == Operand::imm &&
        (in.a.v < kPortLow || in.a.v > uint32_t(kPortHigh - (in.op == Op::outw))))
        return p.error("port outside 0x3B0-0x3DF", s);
    if (in.op == Op::inb && in.b.kind == Operand::imm && (in.b.v < kPortLow || in.b.v > kPortHigh))
        return p.error("port outside 0x3B0-0x3DF", s);
    sec.code.push_back(in);
}

// Runs when the section is complete and all its labels are known. A label after the last
// instruction gets the index code.size(), and jumping there ends the procedure.
bool finish(Parser &p, Section &sec)
{
    for (size_t i = 0; i < sec.fixups.size(); i++) {
        auto it = sec.labels.find(sec.fixups[i].second);
        if (it == sec.labels.end()) {
            // Moves the parser back to the line of the jump, so that the message names it and not
            // the end of the section.
            p.line = sec.fixupLines[i];
            p.error("undefined label", sec.fixups[i].second);
            return false;
        }
        sec.code[sec.fixups[i].first].target = it->second;
    }
    return true;
}

// Stores one mode setting after checking it against the limit in the table. Callers may ignore the
// result, since each failure also clears p.ok.
bool key(Parser &p, svpmi_modeinfo &m, bool inMode, std::string_view s)
{
    size_t eq = s.find('=');
    if (eq == std::string_view::npos)
        return p.error("expected Key = value"), false;
    std::string_view k = trim(s.substr(0, eq)), v = trim(s.substr(eq + 1));
    if (!inMode)
        return true; // adapter keys (Name, ...) are informative
    struct Field {
        std::string_view name;
        int *field;
        uint32_t limit;
    } fields[] = {{"Graphics", &m.graphics, 1},
                  {"Colors", &m.colors, 1u << 24},
                  {"Width", &m.width, 8192},
                  {"Height", &m.height, 8192},
                  {"BytesPerLine", &m.bytesPerLine, 8192},
                  {"MemoryKB", &m.memoryKB, 65536},
                  {"FbOffset", &m.fbOffset, 1u << 30},
                  {"DacBits", &m.dacBits, 8}};
    for (const Field &f : fields)
        if (k == f.name) {
            uint32_t n;
            if (!number(v, f.limit, &n))
                return p.error("bad value", s), false;
            if (k == "DacBits" && n != 6 && n != 8)
                return p.error("DacBits must be 6 or 8"), false;
            *f.field = int(n);
            return true;
        }
    return p.error("unknown key", k), false;
}

// Builds a complete File or returns null, so a description with an error is never half installed.
std::unique_ptr<File> load(const char *path, std::istream &in)
{
    auto f = std::make_unique<File>();
    f->path = path;
    Parser p{path};
    enum { none, adapter, mode, proc } where = none;
    Section sec;
    bool haveSec = false;
    // Closes the pending procedure section, if there is one: resolves its jumps and files it under
    // its name. It has to run at each new header and once more after the last line.
    auto flush = [&]() {
        if (!haveSec)
            return;
        haveSec = false;
        if (!finish(p, sec))
            return;
        auto code = std::make_shared<const std::vector<Insn>>(std::move(sec.code));
        // Sections before the first [MODE] belong to the adapter, later ones to the most recent
        // mode. The same name may thus occur once in each of them, but not twice in one.
        auto &dst = f->modes.empty() ? f->adapter : f->modes.back().procs;
        if (!dst.emplace(sec.name, code).second)
            p.error("section given twice", sec.name);
    };
    std::string raw;
    size_t total = 0;
    bool tooLong = false;
    while (p.ok && readBoundedLine(in, raw, kMaxLine, &tooLong)) {
        p.line++;
        // The extra 1 stands for the newline, so blank lines also count toward the file limit.
        total += raw.size() + 1;
        if (tooLong || total > kMaxFile) {
            p.error("line or file too long");
            break;
        }
        std::string_view s = raw;
        // A ';' starts a comment except inside a quoted value.
        bool quoted = false;
        for (size_t i = 0; i < s.size(); i++) {
            if (s[i] == '"')
                quoted = !quoted;
            if (!quoted && (s[i] == ';' || s[i] == '#')) {
                s = s.substr(0, i);
                break;
            }
        }
        s = trim(s);
        if (s.empty())
            continue;
        if (s.front() == '[') {
            if (s.back() != ']') {
                p.error("malformed section header");
                break;
            }
            // Must come before a [MODE] header adds its record, or the section just finished would
            // be filed under the new mode.
            flush();
            // The name keeps its brackets, so svpmi_get_func has to be asked for "[Name]" and not
            // "Name".
            std::string name(s);
            if (name == "[ADAPTER]") {
                if (!f->modes.empty() || where != none)
                    p.error("[ADAPTER] must come first");
                where = adapter;
            } else if (name == "[MODE]") {
                f->modes.push_back({});
                // Stays in force when the mode has no DacBits line.
                f->modes.back().info.dacBits = 6;
                where = mode;
            } else {
                sec = Section{name, {}, {}, {}, {}};
                haveSec = true;
                where = proc;
            }
            continue;
        }
        if (where == adapter || where == mode) {
            // Adapter lines go through key only for the check that they contain '='; this scratch
            // record is thrown away.
            svpmi_modeinfo adapterKeys{};
            key(p, where == mode ? f->modes.back().info : adapterKeys, where == mode, s);
            continue;
        }
        if (where != proc) {
            p.error("text outside a section");
            break;
        }
        size_t colon = s.find(':');
        if (colon != std::string_view::npos) {
            std::string label(trim(s.substr(0, colon)));
            if (label.empty() || label.find_first_of(" \t,") != std::string::npos) {
                p.error("bad label", label);
                break;
            }
            // A label stands for the index of the next instruction. That instruction may follow on
            // the same line, as in "again: sub r0, 1", or on a later one.
            if (!sec.labels.emplace(label, int(sec.code.size())).second)
                p.error("label given twice", label);
            s = trim(s.substr(colon + 1));
            if (s.empty())
                continue;
        }
        instruction(p, sec, s);
    }
    // No header follows the last section, so it is closed here. That can fail too, which is why ok
    // is tested again afterwards.
    if (p.ok)
        flush();
    if (!p.ok)
        return nullptr;
    // Both start at zero, so a missing key and an explicit 0 are refused alike.
    for (const Mode &m : f->modes)
        if (m.info.width <= 0 || m.info.height <= 0) {
            ErrorF("svpmi: %s: a [MODE] lacks Width or Height\n", path);
            return nullptr;
        }
    return f;
}

} // namespace

// Sharing the instruction list keeps it alive after svpmi_close or another open has dropped the
// file.
struct svpmi_proc {
    std::shared_ptr<const std::vector<Insn>> code;
    std::string name;
};

int svpmi_open(const char *path)
{
    // The old file goes first, so a failed open leaves none loaded, and lookups then return -1.
    file.reset(); // a previous file left open is simply replaced
    if (!path)
        return -1;
    std::ifstream in(path);
    if (!in)
        return -1;
    file = load(path, in);
    return file ? 0 : -1;
}

int svpmi_open_text(const char *name, const char *text, size_t len)
{
    file.reset();
    // The text is copied by length and needs no terminating zero.
    std::istringstream in(std::string(text, len));
    file = load(name, in);
    return file ? 0 : -1;
}

// The first match in file order wins, and any nonzero graphics counts as 1. Without a match
// neither rec nor the current mode changes.
int svpmi_find_mode(svpmi_modeinfo *rec, int width, int height, int graphics, int colors)
{
    if (!file)
        return -1;
    for (const Mode &m : file->modes)
        if (m.info.graphics == (graphics ? 1 : 0) && m.info.width == width &&
            m.info.height == height && (colors == 0 || m.info.colors == colors)) {
            *rec = m.info;
            file->current = &m;
            return 0;
        }
    return -1;
}

int svpmi_get_func(const char *section, svpmi_func *desc)
{
    if (!file || !section)
        return -1;
    // The current mode's section hides an adapter section of the same name. If neither exists,
    // desc is left as it was.
    const std::shared_ptr<const std::vector<Insn>> *code = nullptr;
    if (file->current) {
        auto it = file->current->procs.find(section);
        if (it != file->current->procs.end())
            code = &it->second;
    }
    if (!code) {
        auto it = file->adapter.find(section);
        if (it != file->adapter.end())
            code = &it->second;
    }
    if (!code)
        return -1;
    // Releases what the descriptor held before, so desc->proc must be null or a procedure from an
    // earlier call when this is reached.
    svpmi_free_func(desc);
    desc->proc = new svpmi_proc{*code, section};
    desc->found = 1;
    return 0;
}

// Clearing proc makes a second call harmless and lets svpmi_exec refuse the descriptor, even
// though found keeps its value.
void svpmi_free_func(svpmi_func *desc)
{
    delete desc->proc;
    desc->proc = nullptr;
}

void svpmi_close()
{
    file.reset();
}

// Interprets the code until ret, the end of the list, a refused port or the step limit. Port
// writes made before a failure are not undone.
int svpmi_exec(svpmi_func *desc, int nargs, ...)
{
    if (!desc || !desc->found || !desc->proc)
        return -1;
    // Registers start at zero on each run. Arguments that were not passed read as 0, and those
    // beyond the eighth are ignored.
    uint32_t args[kNumRegs] = {}, regs[kNumRegs] = {};
    va_list ap;
    va_start(ap, nargs);
    for (int i = 0; i < nargs && i < kNumRegs; i++)
        args[i] = uint32_t(va_arg(ap, int));
    va_end(ap);
    const std::vector<Insn> &code = *desc->proc->code;
    auto val = [&](const Operand &o) -> uint32_t {
        switch (o.kind) {
        case Operand::reg:
            return regs[o.v];
        case Operand::arg:
            return args[o.v];
        default:
            return o.v;
        }
    };
    // Takes the full 32-bit value because the calls below cut it to 16 bits: 0x103C0 would
    // otherwise pass as 0x3C0. A word access also touches the next port, so its highest start is
    // 0x3DE.
    auto portOk = [&](uint32_t port, int width, const Insn &in) {
        if (port >= kPortLow && port <= uint32_t(kPortHigh - (width - 1)))
            return true; // no wrap
        ErrorF("svpmi: %s: line %d: port 0x%X refused\n", desc->proc->name.c_str(), in.line, port);
        return false;
    };
    // Both are equal at the start, so a jz before any cmp is taken. They are signed: 0xFFFFFFFF
    // compares as -1 and is less than 0.
    int32_t cmpA = 0, cmpB = 0;
    size_t pc = 0;
    for (int steps = 0; pc < code.size(); steps++) {
        // Bounds procedures that loop forever, for instance while polling a port whose value never
        // changes.
        if (steps >= SVPMI_MAX_STEPS) {
            ErrorF("svpmi: %s: more than %d steps\n", desc->proc->name.c_str(), SVPMI_MAX_STEPS);
            return -1;
        }
        // pc moves on before the instruction runs, so a jump simply overwrites it and a jump not
        // taken falls through.
        const Insn &in = code[pc++];
        uint32_t *dst = in.a.kind == Operand::reg ? &regs[in.a.v] : nullptr;
        switch (in.op) {
        case Op::outb:
            if (!portOk(val(in.a), 1, in))
                return -1;
            vgaio_outb(uint16_t(val(in.a)), uint8_t(val(in.b)));
            break;
        case Op::outw:
            if (!portOk(val(in.a), 2, in))
                return -1;
            vgaio_outw(uint16_t(val(in.a)), uint16_t(val(in.b)));
            break;
        case Op::inb:
            if (!portOk(val(in.b), 1, in))
                return -1;
            *dst = vgaio_inb(uint16_t(val(in.b)));
            break;
        case Op::mov:
            *dst = val(in.b);
            break;
        case Op::and_:
            *dst &= val(in.b);
            break;
        case Op::or_:
            *dst |= val(in.b);
            break;
        case Op::xor_:
            *dst ^= val(in.b);
            break;
        case Op::add:
            *dst += val(in.b);
            break;
        case Op::sub:
            *dst -= val(in.b);
            break;
        // Shifting a 32-bit value by 32 or more is undefined in C++, so only the low five bits of
        // the count are used: 33 shifts by 1.
        case Op::shl:
            *dst <<= (val(in.b) & 31);
            break;
        case Op::shr:
            *dst >>= (val(in.b) & 31);
            break;
        case Op::cmp:
            cmpA = int32_t(val(in.a));
            cmpB = int32_t(val(in.b));
            break;
        case Op::jz:
            if (cmpA == cmpB)
                pc = size_t(in.target);
            break;
        case Op::jnz:
            if (cmpA != cmpB)
                pc = size_t(in.target);
            break;
        case Op::jlt:
            if (cmpA < cmpB)
                pc = size_t(in.target);
            break;
        case Op::jge:
            if (cmpA >= cmpB)
                pc = size_t(in.target);
            break;
        case Op::jmp:
            pc = size_t(in.target);
            break;
        case Op::ret:
            return int(val(in.a));
        }
    }
    // Reached by running off the end or jumping to a label there; a procedure without ret thus
    // yields 0.
    return 0;
}
