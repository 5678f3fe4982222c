#!/usr/bin/python3
"""Measuring helpers for bench/run (Debian's python3, standard library only).

  measure.py run OUT -- CMD...      runs CMD, then writes to OUT its wall-clock start and
                                    end (epoch seconds), its CPU seconds (user + system of
                                    CMD and its waited-for children) and its peak RSS
                                    (KiB), as `key=value` lines; exits with CMD's status
  measure.py now PID                prints `CPU_SECONDS VMHWM_KIB SWITCHES` of a running
                                    process (SWITCHES: the context switches, voluntary and
                                    not, of all its threads)
  measure.py watch OUT PPID NAME    waits for a child of PPID whose name is NAME, then
                                    appends `EPOCH CPU_SECONDS VMHWM_KIB SWITCHES` to OUT every
                                    50 ms until it is gone (it keeps the last sample taken
                                    while the process still had its memory)
  measure.py span OUT T0 [T1]       from a watch file: CPU seconds between the samples
                                    nearest before T0 and T1 (the last one without T1),
                                    the highest VmHWM seen and the context switches between
                                    them: `CPU_SECONDS VMHWM_KIB SWITCHES`
  measure.py offer ID NAME SIZE     the JSON body of a prepare-upload request for one file
  measure.py answer FILE ID         `SESSION_ID TOKEN` from a prepare-upload answer
  measure.py event FILE TYPE KEY    the KEY (a.b for a nested one) of the first TYPE event
                                    in a stamped event log (lines `EPOCH JSON`), and the
                                    time it arrived: `EPOCH VALUE`
"""

import json
import os
import subprocess
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def switches(pid):
    """The context switches of all threads of a process (those that still run)."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except (FileNotFoundError, ProcessLookupError):
        return 0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def proc_sample(pid):
    """(cpu_seconds, vmhwm_kib, switches) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime
    hwm = None
    for line in status.splitlines():
        if line.startswith("VmHWM:"):
            hwm = int(line.split()[1])
    if hwm is None:  # a zombie: its memory is already gone
        return None
    return cpu, hwm, switches(pid)


def children(ppid):
    pids = []
    try:
        for task in os.listdir(f"/proc/{ppid}/task"):
            with open(f"/proc/{ppid}/task/{task}/children") as f:
                pids += [int(p) for p in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        pass
    return pids


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except (FileNotFoundError, ProcessLookupError):
        return None


def cmd_run(out, argv):
    start = time.time()
    child = subprocess.Popen(argv)
    _, status, usage = os.wait4(child.pid, 0)
    end = time.time()
    code = os.waitstatus_to_exitcode(status)
    with open(out, "w") as f:
        f.write(f"start={start:.6f}\nend={end:.6f}\n")
        f.write(f"cpu={usage.ru_utime + usage.ru_stime:.3f}\nrss_kib={usage.ru_maxrss}\nstatus={code}\n")
    return code if code >= 0 else 128 - code


def cmd_now(pid):
    sample = proc_sample(pid)
    if sample is None:
        print(f"measure.py: process {pid} is gone", file=sys.stderr)
        return 1
    print(f"{sample[0]:.2f} {sample[1]} {sample[2]}")
    return 0


def cmd_watch(out, ppid, name, patience=60.0):
    deadline = time.time() + patience
    pid = None
    while pid is None:
        pid = next((p for p in children(ppid) if name_of(p) == name), None)
        if pid is None:
            if time.time() > deadline or not os.path.exists(f"/proc/{ppid}"):
                return 1
            time.sleep(0.01)
    with open(out, "a", buffering=1) as f:
        while True:
            sample = proc_sample(pid)
            if sample is None:
                return 0
            f.write(f"{time.time():.6f} {sample[0]:.2f} {sample[1]} {sample[2]}\n")
            time.sleep(0.05)


def cmd_span(out, t0, t1=None):
    samples = []
    with open(out) as f:
        for line in f:
            t, cpu, hwm, count = line.split()
            samples.append((float(t), float(cpu), int(hwm), int(count)))
    if not samples:
        print("measure.py: no samples", file=sys.stderr)
        return 1

    def at(t):
        before = [s for s in samples if s[0] <= t]
        return before[-1] if before else samples[0]

    end = samples[-1] if t1 is None else at(t1)
    print(f"{end[1] - at(t0)[1]:.2f} {max(s[2] for s in samples)} {end[3] - at(t0)[3]}")
    return 0


def cmd_offer(file_id, name, size):
    body = {
        "info": {"alias": "bench-curl", "version": "2.2", "deviceModel": "curl", "deviceType": "headless",
                 "fingerprint": "bench-curl", "port": 53318, "protocol": "https", "download": False},
        "files": {file_id: {"id": file_id, "fileName": name, "size": size,
                            "fileType": "application/octet-stream"}},
    }
    print(json.dumps(body, separators=(",", ":")))
    return 0


def cmd_answer(path, file_id):
    with open(path) as f:
        answer = json.load(f)
    print(answer["sessionId"], answer["files"][file_id])
    return 0


def cmd_event(path, event_type, key):
    with open(path) as f:
        for line in f:
            stamp, _, text = line.partition(" ")
            try:
                event = json.loads(text)
            except ValueError:
                continue
            if event.get("type") == event_type:
                value = event
                for part in key.split("."):
                    value = value.get(part) if isinstance(value, dict) else None
                print(stamp, value if isinstance(value, str) else json.dumps(value))
                return 0
    return 1


def main(args):
    if len(args) >= 3 and args[0] == "run" and args[2] == "--":
        return cmd_run(args[1], args[3:])
    if len(args) == 2 and args[0] == "now":
        return cmd_now(int(args[1]))
    if len(args) == 4 and args[0] == "watch":
        return cmd_watch(args[1], int(args[2]), args[3])
    if len(args) in (3, 4) and args[0] == "span":
        return cmd_span(args[1], float(args[2]), float(args[3]) if len(args) == 4 else None)
    if len(args) == 4 and args[0] == "offer":
        return cmd_offer(args[1], args[2], int(args[3]))
    if len(args) == 3 and args[0] == "answer":
        return cmd_answer(args[1], args[2])
    if len(args) == 4 and args[0] == "event":
        return cmd_event(args[1], args[2], args[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
