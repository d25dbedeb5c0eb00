# make tour   set up, build the i386 programs and run each one on sample input
# make check  set up, build every variant and run all tests in each
PRESETS := x86_64 i386 asan tsan

.PHONY: setup tour check fuzz $(addprefix build-,$(PRESETS)) $(addprefix test-,$(PRESETS))

setup:
	@./tools/setup.sh

build-%: setup
	cmake --preset $* >/dev/null
	cmake --build --preset $*

test-%: build-%
	ctest --preset $*

tour: build-i386
	@./tools/tour.sh build/i386/bin

check: $(addprefix test-,$(PRESETS)) fuzz

fuzz: setup
	@if [ -x tools/fuzz.sh ]; then ./tools/fuzz.sh; fi
