# The two commands a new user needs:
#   make demo   builds the module and runs its main job
#   make test   builds everything under the sanitizers and runs every test,
#               and the demo with the module it built
# Both install whatever Debian packages are missing first.

JOBS ?= $(shell nproc)
TEST_BUILD ?= build
DEMO_BUILD ?= build-demo

.PHONY: test demo deps bench clean

deps:
	@bash scripts/install-deps.sh

test: deps
	@bash scripts/run-tests.sh $(TEST_BUILD) $(JOBS)

demo: deps
	@bash scripts/run-demo.sh $(DEMO_BUILD) $(JOBS)

bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZERIN_PYTHON=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_benchmark; do echo "== $$b"; $$b; done

clean:
	rm -rf $(TEST_BUILD) $(DEMO_BUILD) build-bench build-release build-tsan build-fuzz
