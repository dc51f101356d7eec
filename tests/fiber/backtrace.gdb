# Stops the fiber backtrace test inside its fiber and checks that the
# debugger's unwind ends at call_in, because call_in says it has no caller:
# no frame past it (no "0x0 in ?? ()") and no stop for any other reason
# ("previous frame identical", "frame did not save the PC").
# FIBERLOOP_GDB_REMOTE names the gdb stub of an emulator already started;
# without it the program is run here.
set pagination off
set confirm off
set breakpoint pending on
set debuginfod enabled off
break fiberBacktrace
python
import os
remote = os.environ.get("FIBERLOOP_GDB_REMOTE")
if remote:
    gdb.execute("target remote " + remote)
    gdb.execute("continue")
else:
    gdb.execute("run")

gdb.execute("bt")
frames = []
frame = gdb.newest_frame()
while frame is not None:
    frames.append(frame)
    frame = frame.older()
last = frames[-1]
reason = last.unwind_stop_reason()
problems = []
if frames[0].name() != "fiberBacktrace":
    problems.append("stopped in %s, not in the fiber" % frames[0].name())
if last.name() != "call_in":
    problems.append("the last frame is %s, not call_in" % (last.name() or hex(last.pc())))
if reason != gdb.FRAME_UNWIND_OUTERMOST:
    problems.append("the unwind stopped: " + gdb.frame_stop_reason_string(reason))
for p in problems:
    print("BACKTRACE PROBLEM: " + p)
if not problems:
    print("BACKTRACE ENDS CLEANLY at call_in after %d frames" % len(frames))
gdb.execute("kill")
gdb.execute("quit %d" % (1 if problems else 0))
end
