# make test: install what is missing, build, run every test (plain and under
#            AddressSanitizer + UndefinedBehaviorSanitizer).
# make demo: install what is missing, build, run zem-info on several
#            emulated processors (natively on an AArch64 host).

BUILD := build
JOBS := $(shell nproc 2>/dev/null || echo 2)
HOST_ARCH := $(shell uname -m)
ifeq ($(filter aarch64 arm64,$(HOST_ARCH)),)
  TOOLCHAIN := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake
  CROSS := 1
endif
CONFIGURE = cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=Release $(TOOLCHAIN) $(2) >/dev/null

# The emulated processors of the demo.
DEMO_CPUS := cortex-a53 neoverse-n1 a64fx max,sve=off \
  max,sve-default-vector-length=16 max,sve-default-vector-length=32 max

.PHONY: test demo deps release asan
deps:
	@tools/install-deps.sh

release: deps
	$(call CONFIGURE,$(BUILD)/release,)
	cmake --build $(BUILD)/release -j $(JOBS)

asan: deps
	$(call CONFIGURE,$(BUILD)/asan,-DZEM_SANITIZE=ON)
	cmake --build $(BUILD)/asan -j $(JOBS)

test: release asan
	cd $(BUILD)/release && ctest --output-on-failure -j $(JOBS)
	cd $(BUILD)/asan && ctest --output-on-failure -j $(JOBS)

demo: release
ifdef CROSS
	@for cpu in $(DEMO_CPUS); do \
	  echo "=== processor: $$cpu"; \
	  QEMU_CPU=$$cpu qemu-aarch64 -L /usr/aarch64-linux-gnu $(BUILD)/release/zem-info || exit 1; \
	  echo; \
	done
else
	$(BUILD)/release/zem-info
endif
