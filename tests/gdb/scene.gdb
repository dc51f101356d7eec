# Checks the scene (scene.cpp) through fiberloop.py. FIBERLOOP_GDB_SCENE
# says how gdb sees it: "live" runs it to sceneReady (or continues the
# emulator's stub at FIBERLOOP_GDB_REMOTE) and, with FIBERLOOP_GDB_CORE,
# writes a core there afterwards; "core" and "crash" read a core loaded
# already, "crash" one that the fault after sceneReady left.
set pagination off
set confirm off
set width 0
set breakpoint pending on
set debuginfod enabled off
set python print-stack full
python
import os
import re

scene = os.environ["FIBERLOOP_GDB_SCENE"]
gdb.execute("source " + os.environ["FIBERLOOP_GDB_SCRIPT"])
if scene == "live":
    gdb.execute("break sceneReady")
    remote = os.environ.get("FIBERLOOP_GDB_REMOTE")
    if remote:
        gdb.execute("target remote " + remote)
        gdb.execute("continue")
    else:
        gdb.execute("run")

problems = []

def check(condition, what):
    if not condition:
        problems.append(what)

table = gdb.execute("info fibers", to_string=True)
print(table)
expected = {
    "main": ("runnable", None),
    "sleeper": ("waiting", r"timer (\d+ ms left|due at \d+ ms of the monotonic clock), in .*napDeeper"),
    "reader": ("waiting", r"fd \d+ read \(registry\), in .*readPipe"),
    "ringer": ("waiting", r"signal 0x[0-9a-f]+, in .*awaitBell"),
    "joiner": ("waiting", r"done of sleeper 0x[0-9a-f]+, in .*joinSleeper"),
    "inspector": ("running", r"in (sceneReady|.*inspect)"),
}
def fields(line):
    return line[2:].split(None, 5) + ["", ""]

for name, (state, waits) in expected.items():
    rows = [line for line in table.splitlines() if fields(line)[4] == name]
    check(len(rows) == 1, "info fibers: %d rows for %s" % (len(rows), name))
    if len(rows) != 1:
        continue
    check(fields(rows[0])[2] == state, "info fibers: %s is not %s" % (name, state))
    if waits:
        check(re.search(waits, rows[0]), "info fibers: %s does not show /%s/" % (name, waits))
check(re.search(r"^\* .*\sinspector\s", table, re.M), "info fibers: no mark on the running fiber")

def fiber_frames():
    frame = gdb.selected_frame()
    frames = []
    while frame is not None:
        frames.append(frame)
        frame = frame.older()
    return frames

# Each waiting fiber's own function, and a local of it with its value.
stops = {
    "sleeper": ("napDeeper", "napsLeft", "0"),
    "reader": ("readPipe", "buffer", '"unread'),
    "ringer": ("awaitBell", "rings", "7"),
    "joiner": ("joinSleeper", None, None),
}
for name, (function, local, value) in stops.items():
    text = gdb.execute("fiber bt " + name, to_string=True)
    check(function in text, "fiber bt %s: no %s in\n%s" % (name, function, text))
    check("Backtrace stopped" not in text, "fiber bt %s: stopped early\n%s" % (name, text))
    gdb.execute("fiber select " + name, to_string=True)
    frames = fiber_frames()
    last = frames[-1]
    check(last.name() == "call_in",
          "fiber %s: the last frame is %s, not call_in" % (name, last.name() or hex(last.pc())))
    reason = last.unwind_stop_reason()
    check(reason == gdb.FRAME_UNWIND_OUTERMOST,
          "fiber %s: the unwind stopped: %s" % (name, gdb.frame_stop_reason_string(reason)))
    own = [f for f in frames if f.name() and function in f.name()]
    check(own, "fiber %s: no frame of %s" % (name, function))
    if own and local:
        gdb.execute("frame %d" % own[0].level(), to_string=True)
        shown = gdb.execute("print " + local, to_string=True)
        check(shown.split("=", 1)[-1].strip().startswith(value),
              "fiber %s: print %s gave %s, not %s" % (name, local, shown.strip(), value))
    gdb.execute("fiber select none")
text = gdb.execute("bt", to_string=True)
check("switchTo" not in text, "fiber select none: still in a fiber\n" + text)

for p in problems:
    print("FIBER PROBLEM: " + p)
if not problems:
    print("FIBERS SEEN (%s): %d fibers" % (scene, len(expected)))
core = os.environ.get("FIBERLOOP_GDB_CORE")
if scene == "live" and core and not problems:
    gdb.execute("gcore " + core)
if scene == "live":
    gdb.execute("kill")
gdb.execute("quit %d" % (1 if problems else 0))
end
