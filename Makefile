# make test: install what is missing, build, run every test (plain, under
#            AddressSanitizer + UndefinedBehaviorSanitizer, and built with
#            LLVM's tools alone: Clang, libc++, lld), and in the virtual
#            machine the real-kernel tests, the concurrency tests under
#            ThreadSanitizer and the sanitizer build's tests with leak
#            detection.
# make demo: install what is missing, build, run zem-info and the DotI8
#            example on several emulated processors (natively on an AArch64
#            host), then zem-info in a virtual machine with a real kernel's
#            performance counters, and end with a summary table.
# make bench: the benchmarks, in that virtual machine (tables on standard
#            output), the back-to-back table and tuning's decisions in it
#            without instruction counting (its clock follows the host; the
#            host's load is printed beside it), and the picture of the DotI8
#            sweep, build/bench/dot_i8_sweep.png.

BUILD := build
JOBS := $(shell nproc 2>/dev/null || echo 2)
HOST_ARCH := $(shell uname -m)
ifeq ($(filter aarch64 arm64,$(HOST_ARCH)),)
  TOOLCHAIN := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake
  CROSS := 1
endif
CONFIGURE = $(call CONFIGURE_WITH,$(1),$(TOOLCHAIN) $(2))
CONFIGURE_WITH = cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=Release $(2) >/dev/null

DOT_DEMO := $(BUILD)/release/examples/dot-i8-demo

# The emulated processors of the demo.
DEMO_CPUS := cortex-a53 neoverse-n1 a64fx max,sve=off \
  max,sve-default-vector-length=16 max,sve-default-vector-length=32 max

.PHONY: test demo bench deps vm-kernel release asan tsan llvm
deps:
	@tools/install-deps.sh vm

# The arm64 kernel of the test virtual machine, downloaded once into the cache.
vm-kernel: deps
	@tools/vm/kernel.sh >/dev/null

release: deps
	$(call CONFIGURE,$(BUILD)/release,)
	cmake --build $(BUILD)/release -j $(JOBS)

asan: deps
	$(call CONFIGURE,$(BUILD)/asan,-DZEM_SANITIZE=ON)
	cmake --build $(BUILD)/asan -j $(JOBS)

# ThreadSanitizer: only the programs its pass in the virtual machine runs.
tsan: deps
	$(call CONFIGURE,$(BUILD)/tsan,-DZEM_SANITIZE_THREAD=ON)
	cmake --build $(BUILD)/tsan -j $(JOBS) --target vm_thread_sanitizer_programs

# LLVM (Android's toolchain: Clang, libc++ with libc++abi, lld and LLVM's
# binutils alone; tools/llvm/aarch64-linux-llvm.cmake), with no GNU binutils
# on the path (tools/llvm/path.sh), which its test llvm_toolchain checks:
# what depends on the toolchain. The library and what links it (its ABI,
# exports and load-time work; error reporting and the benchmark, whose
# exceptions libc++ carries; detection on the processor models), zem-info,
# the DotI8 example, the tests of zem_add_target_variants (flags, macros,
# the linker and its links, isolation, the installed package's consumers,
# the variant_builds cases), of the header-only MeasureVariants and Tune,
# which applications compile, of an application table's call path, and of
# the Android branches and an Android app's build (android_stand_in). How
# zem is found, installed or as a subdirectory, is the release pass's. It
# installs what it needs first, with what the other passes need (one
# apt-get run on a fresh machine). Its programs: llvm_pass_programs
# (tests/CMakeLists.txt).
LLVM_PATH = PATH="$$($(CURDIR)/tools/llvm/path.sh $(abspath $(BUILD))/llvm-path)"
LLVM_TESTS := ^(dot_i8_|target_variants|variant_|readme_variant_code|install_and_consume|dispatch_path|exported_symbols|no_load_work|error_report_test|nanobenchmark_test|cpu_model_|android_|zem_info_cli|llvm_toolchain)
llvm:
	@tools/install-deps.sh vm llvm
	$(LLVM_PATH) && $(call CONFIGURE_WITH,$(BUILD)/llvm,-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tools/llvm/aarch64-linux-llvm.cmake)
	$(LLVM_PATH) && cmake --build $(BUILD)/llvm -j $(JOBS) --target llvm_pass_programs

# The test passes. Those in the virtual machine run one test at a time,
# verbosely (their output shows the counters that opened, the measured
# figures and any sanitizer report), and mostly on one core: each runs beside
# a pass on the host, in another build directory, and its output follows
# that pass's. Any failure fails the whole.
PASS_RELEASE = cd $(BUILD)/release && ctest --output-on-failure -j $(JOBS) -LE vm
PASS_RELEASE_VM = cd $(BUILD)/release && ctest --output-on-failure --verbose -L vm
PASS_ASAN = cd $(BUILD)/asan && ctest --output-on-failure -j $(JOBS) -LE vm
PASS_ASAN_VM = cd $(BUILD)/asan && ctest --output-on-failure --verbose -L vm
PASS_TSAN_VM = cd $(BUILD)/tsan && ctest --output-on-failure --verbose -L vm
PASS_LLVM = cd $(BUILD)/llvm && $(LLVM_PATH) ctest --output-on-failure -j $(JOBS) -R '$(LLVM_TESTS)' -LE vm
# $(call beside,HOST_PASS,MACHINE_PASS,LOG)
beside = ($(2)) >$(3) 2>&1 & machine=$$!; \
  host=0; ($(1)) || host=$$?; \
  status=0; wait $$machine || status=$$?; cat $(3); \
  [ $$host -eq 0 ] && [ $$status -eq 0 ]

test: llvm release asan tsan vm-kernel
	@$(call beside,$(PASS_RELEASE),$(PASS_ASAN_VM),$(BUILD)/asan/vm-pass.log)
	@$(call beside,$(PASS_ASAN),$(PASS_RELEASE_VM),$(BUILD)/release/vm-pass.log)
	@$(call beside,$(PASS_LLVM),$(PASS_TSAN_VM),$(BUILD)/tsan/vm-pass.log)

# Each processor's report is also written as JSON into $(DEMO_DIR)
# (zem-info --json-file); the virtual machine's files stay inside it, so there
# a second run prints the JSON on the console. The summary table at the end is
# read from those.
DEMO_DIR = $(BUILD)/demo
comma := ,
demo_json = $(DEMO_DIR)/$(subst =,_,$(subst $(comma),_,$(1))).json
ifdef CROSS
  DEMO_ROWS = $(foreach cpu,$(DEMO_CPUS),'$(cpu)' $(call demo_json,$(cpu)))
else
  DEMO_ROWS = native $(DEMO_DIR)/native.json
endif
DEMO_VM_ROW = 'virtual machine (max)' $(DEMO_DIR)/vm.console

demo: release
	@rm -rf $(DEMO_DIR) && mkdir -p $(DEMO_DIR)
ifdef CROSS
	@for cpu in $(DEMO_CPUS); do \
	  echo "=== processor: $$cpu"; \
	  QEMU_CPU=$$cpu qemu-aarch64 -L /usr/aarch64-linux-gnu \
	    $(BUILD)/release/zem-info \
	    --json-file $(DEMO_DIR)/$$(echo "$$cpu" | tr ',=' '__').json || exit 1; \
	  echo; \
	done
	@echo "=== example: the DotI8 variant each processor runs (examples/)"
	@for cpu in $(DEMO_CPUS); do \
	  printf '%-34s ' "$$cpu:"; \
	  QEMU_CPU=$$cpu qemu-aarch64 -L /usr/aarch64-linux-gnu $(DOT_DEMO) || exit 1; \
	done
	@printf '%-34s ' "max, ZEM_DISABLE_TARGETS=Scalable:"; \
	  ZEM_DISABLE_TARGETS=Scalable QEMU_CPU=max \
	  qemu-aarch64 -L /usr/aarch64-linux-gnu $(DOT_DEMO)
	@echo
else
	$(BUILD)/release/zem-info --json-file $(DEMO_DIR)/native.json
	$(DOT_DEMO)
endif
	@if tools/vm/kernel.sh >/dev/null; then \
	  echo "=== virtual machine: Debian arm64 kernel, emulated processor max"; \
	  tools/vm/run.sh $(BUILD)/release/zem-vm-init \
	    $(BUILD)/release/zem-info-static && \
	  tools/vm/run.sh $(BUILD)/release/zem-vm-init \
	    $(BUILD)/release/zem-info-static --json >$(DEMO_DIR)/vm.console; \
	else \
	  echo "(no arm64 kernel for the virtual machine: skipped)"; \
	fi
	@echo
	@echo "=== summary (from the JSON form of each report: zem-info --json-file)"
	@if [ -e $(DEMO_DIR)/vm.console ]; then set -- $(DEMO_VM_ROW); fi; \
	python3 tools/demo_summary.py $(DEMO_ROWS) "$$@"

# The benchmarks, in the virtual machine under -icount shift=0: one instruction
# is 1 ns of virtual time, so the figures are exact and repeatable. The
# console is kept in $(BENCH_DIR); the DotI8 sweep's JSON in it is checked
# and drawn (time per element against size, every variant) with Debian's
# matplotlib, through Debian's interpreter. Then the back-to-back figures and
# tuning's decisions on the machine's clock without instruction counting,
# which follows the host (its console in $(BENCH_DIR)/noisy.txt, with the
# host's load).
BENCH_DIR = $(BUILD)/bench
# The machine's run takes about 3.5 minutes of the host's time on a quiet
# host, and longer on a busy one (its instructions are emulated): more than
# run.sh's default 300 s allows.
BENCH_TIMEOUT = 600
bench: release vm-kernel
	@tools/install-deps.sh vm plot
	@mkdir -p $(BENCH_DIR)
	@{ ZEM_VM_TIMEOUT=$(BENCH_TIMEOUT) tools/vm/run.sh $(BUILD)/release/zem-vm-init \
	    $(BUILD)/release/zem-bench; \
	  echo $$? >$(BENCH_DIR)/status; } | tee $(BENCH_DIR)/console.txt
	@exit $$(cat $(BENCH_DIR)/status)
	@{ echo "host load before: $$(cat /proc/loadavg) ($$(nproc) processors)"; \
	  ZEM_VM_ICOUNT=0 tools/vm/run.sh $(BUILD)/release/zem-vm-init \
	    $(BUILD)/release/zem-bench noisy; echo $$? >$(BENCH_DIR)/status; \
	  echo "host load after: $$(cat /proc/loadavg)"; } | tee $(BENCH_DIR)/noisy.txt
	@exit $$(cat $(BENCH_DIR)/status)
	/usr/bin/python3 tools/plot_variants.py plot $(BENCH_DIR)/console.txt dot_i8_sweep \
	  $(BENCH_DIR)/dot_i8_sweep.png --counted \
	  --title "DotI8, every variant through DotI8Table (virtual machine, -icount: 1 ns per instruction)"
