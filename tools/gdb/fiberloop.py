# fiberloop's fibers in gdb, live and on core files.
#
#   info fibers                          one line per fiber, '*' on the one the thread is on
#   fiber bt NAME|#N|ADDRESS|all [full|COUNT]
#   fiber select NAME|#N|ADDRESS|none    bt, frame, up, info locals, print in that fiber
#   fiber prepare-core                   relocate a PIE on a qemu-user core
#
# Everything is read from memory: a waiting fiber's registers are those its
# switch saved in its jmp_buf, and an unwinder hands them to gdb as the
# caller of the thread's innermost frame. Frame #0 stays where the thread
# is; the selected fiber's frames start at #1. Nothing is written, so the
# same works on a core.
import re
import time

import gdb
import gdb.unwinder

LIBRARY_PREFIXES = ("fiber::", "kel::", "std::", "__", "call_in", "testing::")


class NoDebugInfo(gdb.GdbError):
    pass


def lookup(expression):
    try:
        return gdb.parse_and_eval(expression)
    except gdb.error:
        raise NoDebugInfo(
            "fiberloop: the program has no debug information for the fiber library "
            "(%s is unknown); give gdb the unstripped build of the program" % expression)


# Registers a switch saves, by word of the jmp_buf after _setjmp, and which
# words glibc mangles with the pointer guard.
class Layout:
    def __init__(self, registers, pc, sp, mangled=(), unmangle=None, guard_from_tls=None):
        self.registers = registers  # (gdb register name, word)
        self.pc = pc
        self.sp = sp
        self.mangled = mangled
        self.unmangle = unmangle  # (word, guard, bits) -> plain
        self.guard_from_tls = guard_from_tls


def ror(value, count, bits):
    mask = (1 << bits) - 1
    return ((value >> count) | (value << (bits - count))) & mask


LAYOUTS = {
    "x86-64": Layout([("rbx", 0), ("rbp", 1), ("r12", 2), ("r13", 3), ("r14", 4), ("r15", 5)],
                     pc=7, sp=6, mangled=(1, 6, 7),
                     unmangle=lambda m, g, bits: ror(m, 17, bits) ^ g,
                     guard_from_tls="*(unsigned long *)($fs_base + 0x30)"),
    "i386": Layout([("ebx", 0), ("esi", 1), ("edi", 2), ("ebp", 3)], pc=5, sp=4, mangled=(4, 5),
                   unmangle=lambda m, g, bits: ror(m, 9, bits) ^ g),
    "aarch64": Layout([("x%d" % (19 + i), i) for i in range(10)] + [("x29", 10), ("x30", 11)],
                      pc=11, sp=13, mangled=(11, 13), unmangle=lambda m, g, bits: m ^ g),
    "arm": Layout([("r%d" % (4 + i), 2 + i) for i in range(8)] + [("lr", 1)],
                  pc=1, sp=0, mangled=(0, 1), unmangle=lambda m, g, bits: m ^ g),
    "mips": Layout([("s%d" % i, 2 + i) for i in range(8)] + [("s8", 10), ("ra", 0)], pc=0, sp=1),
    "riscv": Layout([("s%d" % i, 1 + i) for i in range(12)] + [("ra", 0)], pc=0, sp=13),
}


def layout_name(arch):
    name = arch.name()
    if name.startswith("i386:x86-64"):
        return "x86-64"
    for prefix in ("i386", "aarch64", "arm", "mips", "riscv"):
        if name.startswith(prefix):
            return prefix
    raise gdb.GdbError("fiberloop: no jmp_buf layout for processor " + name)


def pointer_bits():
    return 8 * gdb.lookup_type("void").pointer().sizeof


def word_type():
    return gdb.lookup_type("unsigned long")


def byte_order():
    return "little" if "little" in gdb.execute("show endian", to_string=True) else "big"


class Fiber:
    """One fiber as the process holds it."""

    def __init__(self, number, value):
        self.number = number
        self.value = value  # fiber::Fiber, dereferenced
        self.address = int(value.address)
        self.name = value["label"].string()
        # As the dump writes it: one word, "-" when empty.
        self.word = re.sub(r"[\x00-\x20\x7f]", "_", self.name) or "-"

    def stack_range(self):
        if int(self.value["stack"]) == 0:
            return None
        bottom = int(self.value["stack"].cast(word_type()))
        return bottom, bottom + int(self.value["stackSize"])

    def context_words(self):
        # One read: over a remote stub each read is a round trip.
        context = self.value["context"]
        size = word_type().sizeof
        count = min(context.type.sizeof // size, 24)
        raw = gdb.selected_inferior().read_memory(int(context.address), count * size).tobytes()
        order = byte_order()
        return [int.from_bytes(raw[i * size:(i + 1) * size], order) for i in range(count)]


def current_fiber_address():
    return int(lookup("'fiber::Fiber::current'"))


def live_fibers():
    prepare_core_once()
    # Found again for each command: a core loaded since has a guard of its own.
    GUARD.reset()
    first = lookup("'fiber::detail::fiberGlobals'.firstLive")
    fibers = []
    f = first
    while int(f) != 0:
        fibers.append(Fiber(len(fibers) + 1, f.dereference()))
        f = f["nextLive"]
    return fibers


def state_of(fiber):
    v = fiber.value
    if bool(v["runReturned"]):
        return "finished"
    if int(v["event"]) != 0:
        return "waiting"
    if fiber.address == current_fiber_address():
        return "running"
    if int(v["pprev"]) != 0:
        return "runnable"
    return "idle"


# --- the pointer guard -------------------------------------------------------

def auxv_entry(name):
    try:
        text = gdb.execute("info auxv", to_string=True)
    except gdb.error:
        return None
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[1] == name:
            return int(fields[-1], 0)
    return None


def guard_candidates(layout):
    bits = pointer_bits()
    candidates = []
    if layout.guard_from_tls:
        try:
            candidates.append(int(gdb.parse_and_eval(layout.guard_from_tls)))
        except gdb.error:
            pass
    for symbol in ("__pointer_chk_guard_local", "__pointer_chk_guard"):
        try:
            candidates.append(int(gdb.parse_and_eval("*(unsigned long *)&'%s'" % symbol)))
        except gdb.error:
            pass
    # glibc takes the guard from the kernel's random bytes, after the canary.
    random = auxv_entry("AT_RANDOM")
    if random is not None:
        try:
            raw = gdb.selected_inferior().read_memory(random + bits // 8, bits // 8).tobytes()
            candidates.append(int.from_bytes(raw, byte_order()))
        except gdb.MemoryError:
            pass
    return [c & ((1 << bits) - 1) for c in candidates]


class Guard:
    """The guard that puts a fiber's saved sp inside that fiber's own stack."""

    def __init__(self):
        self.value = None

    def reset(self):
        self.value = None

    def find(self, layout, fibers):
        if self.value is not None or not layout.mangled:
            return self.value
        bits = pointer_bits()
        candidates = guard_candidates(layout)
        for fiber in fibers:
            bounds = fiber.stack_range()
            if bounds is None or not has_context(fiber):
                continue
            sp = fiber.context_words()[layout.sp]
            for guard in candidates:
                if bounds[0] <= layout.unmangle(sp, guard, bits) <= bounds[1]:
                    self.value = guard
                    return guard
        return candidates[0] if candidates else 0


GUARD = Guard()


def saved_registers(fiber, fibers):
    """The registers of the fiber's switch, as {gdb name: value}."""
    layout = LAYOUTS[layout_name(gdb.selected_inferior().architecture())]
    words = fiber.context_words()
    bits = pointer_bits()
    guard = GUARD.find(layout, fibers)

    def plain(word):
        if word in layout.mangled:
            return layout.unmangle(words[word], guard, bits)
        return words[word]

    registers = {name: plain(word) for name, word in layout.registers}
    registers["pc"] = plain(layout.pc)
    registers["sp"] = plain(layout.sp)
    return registers


# --- the unwinder ------------------------------------------------------------

class FrameId:
    def __init__(self, sp, pc):
        self.sp = sp
        self.pc = pc


class FiberUnwinder(gdb.unwinder.Unwinder):
    """While a fiber is selected, the thread's innermost real frame (the
    first one gdb asks us about: inline frames go to gdb's own sniffer
    first) gets the fiber's saved registers as its caller's."""

    def __init__(self):
        super().__init__("fiberloop")
        self.registers = None
        self.claimed_level = None

    def select(self, registers):
        self.registers = registers
        self.claimed_level = None
        gdb.invalidate_cached_frames()

    def __call__(self, pending_frame):
        if self.registers is None:
            return None
        level = pending_frame.level()
        if self.claimed_level is None:
            self.claimed_level = level
        if level != self.claimed_level:
            return None
        # gdb stops an unwind that moves to a lower stack address; the
        # fiber's stack may lie anywhere below or above the thread's.
        sp = pending_frame.read_register("sp")
        sp = gdb.Value(min(int(sp), self.registers["sp"])).cast(sp.type)
        pc = pending_frame.read_register("pc")
        info = pending_frame.create_unwind_info(FrameId(sp, pc))
        for name, value in self.registers.items():
            try:
                register_type = pending_frame.read_register(name).type
            except (gdb.error, ValueError):
                continue
            info.add_saved_register(name, gdb.Value(value).cast(register_type))
        return info


UNWINDER = FiberUnwinder()
gdb.unwinder.register_unwinder(None, UNWINDER, replace=True)


class Selection:
    def __init__(self):
        self.fiber = None
        self.past_main = None

    def start(self, fiber, fibers):
        if self.past_main is None:
            self.past_main = gdb.parameter("backtrace past-main")
        # A fiber's frames lie beyond the thread's main.
        gdb.execute("set backtrace past-main on", to_string=True)
        self.fiber = fiber
        UNWINDER.select(saved_registers(fiber, fibers))

    def end(self):
        if self.fiber is None:
            return
        self.fiber = None
        UNWINDER.select(None)
        gdb.execute("set backtrace past-main %s" % ("on" if self.past_main else "off"),
                    to_string=True)
        self.past_main = None


SELECTION = Selection()


def on_stop_or_resume(_event):
    SELECTION.end()


gdb.events.stop.connect(on_stop_or_resume)
gdb.events.cont.connect(on_stop_or_resume)


def has_context(fiber):
    """Whether the fiber has saved registers to show: it is not the one the
    thread is on and has not finished."""
    return state_of(fiber) not in ("running", "finished")


# --- what a fiber waits on, in dumpFibers' words ------------------------------

def type_name(value):
    try:
        return str(value.dynamic_type.strip_typedefs())
    except gdb.error:
        return str(value.type.strip_typedefs())


def vector_items(vector):
    impl = vector["_M_impl"]
    start, finish = impl["_M_start"], impl["_M_finish"]
    return [start[i] for i in range(int(finish - start))]


def describe(sync, fibers, frames=None, depth=0):
    address = int(sync)
    name = type_name(sync.dereference())
    value = sync.dereference().cast(sync.dereference().dynamic_type)
    if name == "fiber::SyncOr":
        if depth >= 4:
            return "first of (...)"
        members = [m for m in vector_items(value["syncs"]) if int(m) != 0]
        return "first of (%s)" % ", ".join(describe(m, fibers, frames, depth + 1) for m in members)
    if name == "fiber::TimerEvent":
        timer = value["timer"]
        if int(timer) == 0:
            return "timer not armed"
        due_ns = int(timer.dereference()["due"])
        if is_core():
            return "timer due at %d ms of the monotonic clock" % (due_ns // 1000000)
        left = max(0, due_ns - time.clock_gettime_ns(time.CLOCK_MONOTONIC))
        return "timer %d ms left" % ((left + 999999) // 1000000)
    if name in ("fiber::SocketReadEvent", "fiber::SocketWriteEvent"):
        direction = "read" if name == "fiber::SocketReadEvent" else "write"
        return "fd %d %s (registry)" % (int(value["s"]["fd"]), direction)
    if name == "fiber::SocketEvent":
        way = frames.direction if frames else None
        return "fd %d%s (transfer)" % (int(value["fd"]), " " + way if way else "")
    if name == "fiber::MessageReplyEvent":
        post = int(value["id"])
        return "reply already answered" if post == 0xFFFFFFFF else "reply to post %d" % post
    for f in fibers:
        if int(f.value["done"].address) == address:
            return "done of %s 0x%x" % (f.word, f.address)
    if name == "fiber::Signal":
        return "signal 0x%x" % address
    return "%s 0x%x" % (name, address)


def is_core():
    connection = gdb.selected_inferior().connection
    return connection is not None and connection.type == "core"


# --- frames -----------------------------------------------------------------

def innermost_real_frame():
    """The thread's innermost frame that is not inlined: the one whose
    caller the unwinder makes the selected fiber's switch."""
    frame = gdb.newest_frame()
    while frame.type() == gdb.INLINE_FRAME:
        frame = frame.older()
    return frame


def frames_of_selection():
    """The frames of the selected fiber (from #1 on), or of the thread."""
    if SELECTION.fiber is None:
        frame = gdb.newest_frame()
    else:
        frame = innermost_real_frame().older()
    while frame is not None:
        yield frame
        try:
            frame = frame.older()
        except gdb.error:
            return


def is_own_code(frame):
    name = frame.name()
    if not name or name.startswith(LIBRARY_PREFIXES):
        return False
    return frame.find_sal().symtab is not None


class Frames:
    """What info fibers shows of a fiber's frames: the innermost of the
    program's own code, and the library's functions above it."""

    def __init__(self, limit=24):
        self.own = "-"
        self.direction = None  # of a transfer's wait: read or write
        for count, frame in enumerate(frames_of_selection()):
            if count >= limit:
                break
            if is_own_code(frame):
                sal = frame.find_sal()
                self.own = "%s at %s:%d" % (frame.name(), sal.symtab.filename.split("/")[-1],
                                             sal.line)
                break
            if self.direction is None:
                self.direction = transfer_direction(frame)


# The event of a transfer keeps no mask of its own: the function waiting on
# it tells the direction.
READ_MASK, WRITE_MASK = 1, 4


def transfer_direction(frame):
    name = frame.name() or ""
    if name.endswith("awaitReady"):
        try:
            mask = int(frame.read_var("mask"))
        except (gdb.error, ValueError):
            return None
        return {READ_MASK: "read", WRITE_MASK: "write"}.get(mask)
    if re.search(r"::(write|writable|fbwrite\w*|connect\w*)$", name):
        return "write"
    if re.search(r"::(read|readable|fbread\w*|accept\w*|waitSignal)$", name):
        return "read"
    return None


def with_fiber(fiber, fibers, action):
    """Runs action() with the fiber selected, then restores the selection."""
    previous = SELECTION.fiber
    try:
        if has_context(fiber):
            SELECTION.start(fiber, fibers)
        else:
            SELECTION.end()
        return action()
    finally:
        if previous is None:
            SELECTION.end()
        else:
            SELECTION.start(previous, fibers)


def find_fibers(spec, fibers):
    if spec == "all":
        return fibers
    if spec.startswith("#"):
        try:
            index = int(spec[1:])
        except ValueError:
            index = 0
        if 1 <= index <= len(fibers):
            return [fibers[index - 1]]
    elif re.match(r"^(0x[0-9a-fA-F]+|[0-9]+)$", spec):
        address = int(spec, 0)
        found = [f for f in fibers if f.address == address]
        if found:
            return found
    found = [f for f in fibers if spec in (f.name, f.word)]
    if found:
        return found[:1]
    raise gdb.GdbError("fiberloop: no fiber %s (see info fibers)" % spec)


# --- commands ---------------------------------------------------------------

class InfoFibers(gdb.Command):
    """List the live fibers: number, address, state, stack size, name, what
a waiting fiber waits on, and the innermost frame of the program's own
code. '*' marks the fiber the thread is on."""

    def __init__(self):
        super().__init__("info fibers", gdb.COMMAND_STACK)

    def invoke(self, argument, from_tty):
        fibers = live_fibers()
        current = current_fiber_address()
        width = 2 + pointer_bits() // 4
        print("  %-5s %-*s %-9s %-8s %-23s %s" % ("#", width, "FIBER", "STATE", "STACK", "NAME",
                                                 "WAITS ON, IN"))
        for f in fibers:
            state = state_of(f)
            frames = None if state == "finished" else with_fiber(f, fibers, Frames)
            waits = describe(f.value["event"], fibers, frames) if state == "waiting" else ""
            stack = str(int(f.value["stackSize"])) if int(f.value["stack"]) else "-"
            where = "in " + frames.own if frames and frames.own != "-" else ""
            print("%s %-5s %-*s %-9s %-8s %-23s %s" % (
                "*" if f.address == current else " ", "#%d" % f.number, width, "0x%x" % f.address,
                state, stack, f.word, ", ".join(p for p in (waits, where) if p) or "-"))


class FiberPrefix(gdb.Command):
    """Commands for fiberloop's fibers: fiber bt, fiber select, fiber prepare-core."""

    def __init__(self):
        super().__init__("fiber", gdb.COMMAND_STACK, prefix=True)


class FiberBacktrace(gdb.Command):
    """fiber bt NAME|#N|ADDRESS|all [full|COUNT]: the backtrace of a fiber or
of every fiber, from its switch down to call_in."""

    def __init__(self):
        super().__init__("fiber bt", gdb.COMMAND_STACK)

    def invoke(self, argument, from_tty):
        words = gdb.string_to_argv(argument)
        if not words:
            raise gdb.GdbError("usage: fiber bt NAME|#N|ADDRESS|all [full|COUNT]")
        fibers = live_fibers()
        full = "full" in words[1:]
        counts = [w for w in words[1:] if w.isdigit()]
        for f in find_fibers(words[0], fibers):
            state = state_of(f)
            print("fiber #%d 0x%x \"%s\" %s" % (f.number, f.address, f.name, state))
            if state == "finished":
                continue
            print(with_fiber(f, fibers, lambda: backtrace_text(f, full, counts)), end="")


def backtrace_text(fiber, full, counts):
    arguments = "-no-filters"
    if full:
        arguments += " full"
    skip = SELECTION.fiber is not None
    if counts:
        arguments += " %d" % (int(counts[0]) + (1 if skip else 0))
    text = gdb.execute("backtrace " + arguments, to_string=True)
    if not skip:
        return text
    # Frame #0 (and its inline frames) is where the thread is, not the fiber.
    lines = text.splitlines(True)
    first = len(lines)
    fiber_level = first_fiber_level()
    for i, line in enumerate(lines):
        if line.startswith("#") and not line.startswith("#0 "):
            number = int(line[1:].split()[0])
            if number >= fiber_level:
                first = i
                break
    return "".join(lines[first:])


def first_fiber_level():
    return innermost_real_frame().level() + 1


class FiberSelect(gdb.Command):
    """fiber select NAME|#N|ADDRESS|none: bt, frame N, up, info locals and print
work in that fiber's frames (#1 on) until the program next stops or resumes."""

    def __init__(self):
        super().__init__("fiber select", gdb.COMMAND_STACK)

    def invoke(self, argument, from_tty):
        spec = argument.strip()
        if spec in ("", "none"):
            SELECTION.end()
            return
        fibers = live_fibers()
        fiber = find_fibers(spec, fibers)[0]
        if not has_context(fiber):
            SELECTION.end()
            print("fiber #%d \"%s\" is %s: the thread's own frames apply" % (
                fiber.number, fiber.name, state_of(fiber)))
            return
        SELECTION.start(fiber, fibers)
        level = first_fiber_level()
        gdb.execute("frame %d" % level)
        print("fiber #%d \"%s\": its frames start at #%d" % (fiber.number, fiber.name, level))


class FiberPrepareCore(gdb.Command):
    """fiber prepare-core: load a position-independent program and its shared
libraries at the addresses of a qemu-user core, which lacks the file notes
gdb relocates them by. Done by itself when a fiber command meets such a core."""

    def __init__(self):
        super().__init__("fiber prepare-core", gdb.COMMAND_FILES)

    def invoke(self, argument, from_tty):
        prepare_core(verbose=True)


PREPARED_CORES = set()


def prepare_core_once():
    if not is_core():
        return
    core = gdb.selected_inferior().connection.description + str(gdb.selected_inferior().pid)
    if core not in PREPARED_CORES:
        PREPARED_CORES.add(core)
        prepare_core()


def prepare_core(verbose=False):
    entry = auxv_entry("AT_ENTRY")
    progspace = gdb.current_progspace()
    program = progspace.filename
    if entry is None or program is None:
        if verbose:
            print("fiberloop: no core with an auxiliary vector and no program loaded")
        return
    header = gdb.execute("info files", to_string=True)
    match = re.search(r"Entry point: (0x[0-9a-f]+)", header)
    if not match:
        return
    # Whole pages: gdb shows an ARM Thumb entry without its low bit.
    offset = (entry - int(match.group(1), 16)) & ~0xfff
    if offset == 0:
        if verbose:
            print("fiberloop: the program is where the core has it")
        return
    gdb.execute("symbol-file", to_string=True)
    gdb.execute("add-symbol-file %s -o 0x%x" % (program, offset), to_string=True)
    # With the program in place gdb finds the dynamic linker's list itself.
    gdb.execute("sharedlibrary", to_string=True)
    if verbose:
        print("fiberloop: %s relocated by 0x%x" % (program, offset))


InfoFibers()
FiberPrefix()
FiberBacktrace()
FiberSelect()
FiberPrepareCore()
