# make tour   set up, build the i386 programs and run each one on sample input
# make check  set up, build every variant and run all tests in each
PRESETS := x86_64 i386 asan tsan
BUILDS := $(addprefix build-,$(PRESETS))
TESTS := $(addprefix test-,$(PRESETS))

.PHONY: setup tour check fuzz $(BUILDS) $(TESTS)

setup:
	@./tools/setup.sh

$(BUILDS): build-%: setup
	cmake --preset $* >/dev/null
	cmake --build --preset $*

$(TESTS): test-%: build-%
	ctest --preset $*

tour: build-i386
	@./tools/tour.sh build/i386/bin

check: $(TESTS) fuzz

fuzz: setup
	@if [ -x tools/fuzz.sh ]; then ./tools/fuzz.sh; fi
