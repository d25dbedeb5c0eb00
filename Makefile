# make tour   set up, build the i386 programs and show each one's dialogue,
#             as a terminal shows it
# make trace  the same scenes on the x86_64 build, with each program's
#             system calls beside the source lines that made them
#             (PROGRAMS="..." for some only), and build/trace/index.html,
#             each scene as a sequence diagram (SHOT=NAME: the picture of
#             one, doc/trace-NAME.png)
# make pair NAME=guarded|plain|turn|queue|chat: the two programs of a pair
#             side by side in a tmux session
# make live NAME=queue: the scene's terminals in the browser, its sequence
#             diagram drawn as the calls come (the x86_64 build; SHOT=1:
#             the picture of a short dialogue, doc/live-NAME.png)
# make class  as root: JupyterHub signs in the members of the group syslab
#             and starts each one's own server as them (CLASS_OPTIONS="..."
#             for tools/class.sh's options, e.g. --admin NAME)
# make check  set up, build every variant and run all tests in each, then
#             the tour and the fuzzer; the i386 programs run natively or
#             under qemu-i386, as show/play/runner.py finds (SUITE_I386_RUNNER
#             overrides), and where they run natively, the emulated path
#             is exercised too
# make install [PREFIX=/usr/local] [DESTDIR=...]: the programs of the i386
#             and x86_64 builds, the show layer and the commands
#             syslab-tour, syslab-trace, syslab-pair and syslab-live, for
#             every account (doc/install.md); make uninstall [PREFIX=...]
#             removes them
# The tour, the trace, the pairs and the live page build the programs
# alone (CMake's target programs), not the tests.
PRESETS := x86_64 i386 asan tsan
BUILDS := $(addprefix build-,$(PRESETS))
PROGRAMS_ONLY := $(addprefix programs-,$(PRESETS))
TESTS := $(addprefix test-,$(PRESETS))
I386_BIN := build/$(SUITE_BUILD_TAG)i386/bin
X86_64_BIN := build/$(SUITE_BUILD_TAG)x86_64/bin
EMULATOR := qemu-i386
PREFIX = /usr/local

# $(call timed,STEP,SECONDS,COMMAND): the COMMAND of a step of make check,
# stopped when it runs longer than SECONDS (a hung test or program), with a
# line that names the step.
timed = (timeout -k 30 $(2) $(3); status=$$?; \
  if [ $$status -eq 124 ] || [ $$status -eq 137 ]; then \
    echo "make check: stopped $(1) after $(2) s" >&2; fi; \
  exit $$status)

.PHONY: setup tour trace pair live class check install uninstall fuzz unprivileged-check emulated-check \
  $(BUILDS) $(PROGRAMS_ONLY) $(TESTS)

# The packages that the targets asked for need (tools/packages.txt).
setup:
	@./tools/setup.sh $(MAKECMDGOALS)

# $(call build,OPTIONS): the recipe that builds the preset $* (cmake
# --build OPTIONS). The build says nothing when it is up to date, one line
# when something is built, and more only when something goes wrong:
# ninja's progress lines and its "no work to do" are left out, anything
# else (the compiler's words, a FAILED line) comes after the one line. The
# build's exit status is the rule's.
define build
@cmake --preset $* >/dev/null
@{ cmake --build --preset $* $(1) 2>&1; echo "build-status $$?"; } | awk \
  -v line="building $* (build/$(SUITE_BUILD_TAG)$*)" \
  '/^build-status [0-9]+$$/ { exit $$2 } \
   /^ninja: no work to do\.$$/ || /^\[[0-9]+\/[0-9]+\] Re-checking globbed directories/ { next } \
   !said { print line; fflush(); said = 1 } \
   /^\[[0-9]+\/[0-9]+\] / { next } \
   { print; fflush() }'
endef

# Everything of a preset: the programs and the tests.
$(BUILDS): build-%: setup
	$(call build,)

# The programs of a preset and the stand-in that the tour and the trace
# preload, without the tests.
$(PROGRAMS_ONLY): programs-%: setup
	$(call build,--target programs)

$(TESTS): test-%: build-%
	@echo "ctest --preset $*"
	@$(call timed,the tests of the $* build,3600,ctest --preset $*)

tour: programs-i386
	@./tools/tour.sh $(I386_BIN)

# The x86_64 build: strace records the stacks of 64-bit processes, and so
# the source lines, on any x86_64 host.
trace: programs-x86_64
	@./tools/trace.sh --bin $(X86_64_BIN) $(if $(SHOT),--shot $(SHOT)) $(PROGRAMS)

pair: programs-i386
	@./tools/pair.sh --bin $(I386_BIN) $(NAME)

# Its own packages and xterm.js are checked by this target alone.
live: programs-x86_64
	@./tools/setup.sh live
	@$(if $(SHOT),./tools/live-shot.sh --bin $(X86_64_BIN) $(NAME),./tools/live.sh --bin $(X86_64_BIN) $(NAME) $(LIVE_OPTIONS))

# Nothing is built: each student's server is the installed one.
class: setup
	@./tools/class.sh $(CLASS_OPTIONS)

# The two builds' programs, with all the show layer needs, where every
# account can use them (tools/install.sh; doc/install.md).
install: programs-i386 programs-x86_64
	@DESTDIR="$(DESTDIR)" ./tools/install.sh --prefix "$(PREFIX)" \
	  --i386 build/$(SUITE_BUILD_TAG)i386 --x86_64 build/$(SUITE_BUILD_TAG)x86_64

uninstall:
	@DESTDIR="$(DESTDIR)" ./tools/install.sh --uninstall --prefix "$(PREFIX)"

# The tests of each build include the tour's (label show). The fuzzer's
# minute runs beside the unprivileged pass, whose tests mostly wait.
check: $(TESTS)
	@$(MAKE) --no-print-directory -j2 unprivileged-check fuzz
	@$(MAKE) --no-print-directory emulated-check

# The tests whose outcome depends on rights, once more as a normal user
# (where make check runs as root).
unprivileged-check: setup
	@$(call timed,the unprivileged pass,3600,./tools/unprivileged-check.sh)

# Where the i386 programs ran natively above, they run once more under the
# emulator: the tests of bell_loop, alarm_thread and rt_chardev (timing,
# threads seen in /proc, preloaded libraries), the trace's (the emulator's
# log) and the tour's.
emulated-check: build-i386
	@if [ -n "$$(tools/show.sh play.runner)" ]; then \
	  echo "emulated path: the i386 tests and the tour above ran under $$(tools/show.sh play.runner)"; \
	else \
	  $(call timed,the emulated pass,3600,env SUITE_I386_RUNNER=$(EMULATOR) ctest --preset i386 -L 'alarm|threads|trace|show') || exit 1; \
	  echo "emulated path: the tests of the alarms, the threads, the trace and the tour passed under $(EMULATOR)"; \
	fi

fuzz: setup
	@if [ -x tools/fuzz.sh ]; then $(call timed,the fuzzer,900,./tools/fuzz.sh); fi
