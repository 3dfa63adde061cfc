# The two commands of the quick start, and the steps they are made of. Each target
# first installs whatever the build needs and is missing (scripts/setup.sh).

IMAGE_DIR := build/peim/platform/ia32
# Seconds each fuzz target runs in `make fuzz`; `make fuzz-short`, part of `make test`,
# runs each for FUZZ_SHORT_SECONDS.
FUZZ_SECONDS ?= 300
FUZZ_SHORT_SECONDS ?= 20
# Tests run at once in each ctest preset: one per processor.
TEST_JOBS ?= $(shell nproc)
# The kinds of fault point `peiboard differential --kind` compares both ways (the sim
# tests run them all on the default board: tests/CMakeLists.txt).
DIFFERENTIAL_KINDS := allocation service i2c device ppi variable
DIFFERENTIAL_KIND_OPTIONS = $(foreach kind,$(DIFFERENTIAL_KINDS),--kind $(kind))

.PHONY: boot test setup sim sim-asan peim fuzz-build fuzz fuzz-short test-sim test-sim-asan check-image sweep-short \
        differential-all robustness bench readme-figures pictures install mutants format format-check tidy clean

boot: sim
	./build/sim/tools/peiboard boot

test: check-image test-sim test-sim-asan sweep-short fuzz-short

setup:
	@./scripts/setup.sh

sim sim-asan peim: setup
	cmake --preset $@ >/dev/null
	cmake --build --preset $@

fuzz-build: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz

# Every fuzz target for a bounded time, side by side; the figures go to
# build/fuzz/report.md (build/fuzz/report-short.md for the short run).
fuzz: fuzz-build
	./scripts/run-fuzz.py build/fuzz $(FUZZ_SECONDS) build/fuzz/report.md

fuzz-short: fuzz-build
	./scripts/run-fuzz.py build/fuzz $(FUZZ_SHORT_SECONDS) build/fuzz/report-short.md --fresh

# The sim tests run the image of the peim build too (the differential).
test-sim: sim peim
	ctest --preset sim -j $(TEST_JOBS)

test-sim-asan: sim-asan
	ctest --preset sim-asan -j $(TEST_JOBS)

# `peiboard differential ARGUMENTS` with a process per processor, its rows in
# build/differential-NAME.txt: prints the summary, or every row but the identical ones
# when a comparison differs.
define differential
./build/sim/tools/peiboard differential -j $(TEST_JOBS) $(2) > build/differential-$(1).txt \
  || { status=$$?; grep -v '^identical ' build/differential-$(1).txt; exit $$status; }
tail -1 build/differential-$(1).txt
endef

# Every board of the library, then every fault point of every kind on each of them and
# the calls after each one's handoff, both ways (about 6,700 comparisons;
# docs/performance.md gives the time).
differential-all: sim peim
	$(call differential,library,)
	$(call differential,all,$(DIFFERENTIAL_KIND_OPTIONS) --kind call boards/*.toml)

# Every allocation point of the default board, in the sanitizer build.
sweep-short: sim-asan
	./build/sim-asan/tools/peiboard sweep --kind allocation > /dev/null

# docs/robustness.md from a sweep of the scenario library, the corrupted inputs and a
# fuzzing run of FUZZ_SECONDS per target.
robustness: sim-asan fuzz-build
	./scripts/robustness.py --fuzz-seconds $(FUZZ_SECONDS)

# docs/performance.md from every benchmark (bench/*/run) on the optimised sim build; the
# SHA-256 benchmark also reads the image build. The README's summary of it follows.
bench: sim peim
	./scripts/performance.sh build/sim
	./scripts/check-figures.py build/sim/tools/peiboard --write

check-image: peim
	./scripts/check-image.sh $(IMAGE_DIR)/peiboard.efi $(IMAGE_DIR)/peiboard.map $(IMAGE_DIR)/peiboard.debug.efi
	./scripts/check-volume.sh $(IMAGE_DIR)/peiboard.fv $(IMAGE_DIR)/peiboard.efi
	./scripts/check-budgets.py build/peim
	./scripts/check-budgets.py build/peim --readme README.md

# A screenshot of each library board's HTML page (boot --html) in build/pictures/, for a
# person to look at; docs/ keeps two of them for the README. Not part of `make test`.
pictures: sim
	./scripts/pictures.sh ./build/sim/tools/peiboard build/pictures

# The README's table of image figures and the figures README.md and docs/report.md
# quote from boots (scripts/check-figures.py) from the build; make test checks both.
readme-figures: sim peim
	./scripts/check-budgets.py build/peim --readme README.md --write
	./scripts/check-figures.py build/sim/tools/peiboard --write

# The peiboard command, the board library, the module image with its link map and the
# documents under PREFIX (bin/, share/peiboard/, share/doc/peiboard/). The image is built first so that the installed --version names the
# module's current code; setup has installed its toolchain for every target already.
PREFIX ?= /usr/local
install: sim peim
	cmake --install build/sim --prefix $(PREFIX)

# One planted fault at a time in the module, each built and run against the sim tests
# (scripts/mutants.py): survivors in build/mutants/survivors.txt. FILES= limits it to
# files or folders of peim/, JOBS= sets how many build copies work side by side,
# AGAIN=1 runs only the last run's survivors (and the mutants whose equivalent entry
# went). A run over all of peim/ writes the section "## Mutants" of docs/robustness.md.
# On demand, not part of `make test`.
mutants: setup
	./scripts/mutants.py $(if $(FILES),--files $(FILES)) $(if $(JOBS),--jobs $(JOBS)) $(if $(AGAIN),--again)

# The C++ of these folders in the layout of .clang-format: `make format` rewrites the
# files in place, `make format-check` prints each line it would change and fails.
FORMAT_DIRS := peim sim tools tests fuzz bench platform
FORMAT_FILES = $(shell find $(FORMAT_DIRS) -name '*.cpp' -o -name '*.h')

format: setup
	clang-format -i $(FORMAT_FILES)

format-check: setup
	clang-format --dry-run --Werror $(FORMAT_FILES)

# The checks of .clang-tidy over every file of the sim build (its compile_commands.json);
# a finding fails it. On demand, not part of `make test`.
tidy: sim
	run-clang-tidy -p build/sim -j $(TEST_JOBS) -quiet

clean:
	rm -rf build
