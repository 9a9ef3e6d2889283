#!/usr/bin/python3
"""Every log line of the program names a topic that MIVO_LOG can name: the topics the sources log
under (log_error/log_warning/log_info/log_debug/log_line with a literal topic; capture_log logs
under "capture") are the ones of app/log_switch.cpp, and no line bypasses the log with a call that
no longer exists. Prints what is wrong and exits 1; silent and 0 when all holds.

argv: the source tree's root.
"""
import os
import re
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else "."
FLOORS = ("app", "capture", "codec", "core", "dictation", "platform", "service")
CALL = re.compile(r'\blog_(?:error|warning|info|debug)\(\s*"([^"]*)"|\blog_line\(\s*[\w:]+,\s*"([^"]*)"')
OLD = re.compile(r'\bdiag(?:_topic)?\(')


def known_topics():
    with open(os.path.join(ROOT, "app", "log_switch.cpp"), encoding="utf-8") as f:
        text = f.read()
    block = re.search(r"kTopics\{(.*?)\};", text, re.S)
    if not block:
        sys.exit("check_log_topics: the list kTopics was not found in app/log_switch.cpp")
    return set(re.findall(r'"([^"]+)"', block.group(1)))


def main():
    known = known_topics()
    wrong = []
    for floor in FLOORS:
        for folder, _, names in os.walk(os.path.join(ROOT, floor)):
            for name in names:
                if not name.endswith((".cpp", ".hpp")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                rel = os.path.relpath(path, ROOT)
                for m in CALL.finditer(text):
                    topic = m.group(1) if m.group(1) is not None else m.group(2)
                    if topic not in known:
                        line = text.count("\n", 0, m.start()) + 1
                        wrong.append("%s:%d: the topic \"%s\" is not in app/log_switch.cpp" % (rel, line, topic))
                for m in OLD.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    wrong.append("%s:%d: a line that bypasses the log (%s)" % (rel, line, m.group(0)))
    for w in wrong:
        print(w)
    return 1 if wrong else 0


sys.exit(main())
