"""100 renders of a 1920 x 1080 RGBA array through the module and through the
host layer alone (tests/python/host_layer_bench.cpp), interleaved in rounds
so that both meet the same load; the module's median must stay within 10 %."""

import os
import statistics
import subprocess
import time

import numpy as np

import speckwell

WIDTH, HEIGHT, RENDERS, ROUNDS = 1920, 1080, 100, 5
KIND = "uniform"  # the cheapest kind: what the binding adds weighs most here


def test_module_renders_within_ten_percent_of_the_host_layer():
    bench = os.environ.get("SPECKWELL_HOST_LAYER_BENCH", "")
    assert os.path.isfile(bench), "SPECKWELL_HOST_LAYER_BENCH names no program"
    # The host layer's program renders the same pixels.
    i = np.arange(WIDTH * HEIGHT, dtype=np.uint64)
    pixels = np.stack([i * 7, i * 13, i >> 5, np.full_like(i, 255)], axis=1)
    pixels = (pixels & 255).astype(np.uint8).reshape(HEIGHT, WIDTH, 4)
    module, host = [], []
    with speckwell.Effect() as effect:
        effect.render(pixels, noise=KIND, hue=10, lightness=25, saturation=50)
        for _ in range(ROUNDS):
            run = subprocess.run([bench, effect.plugin, KIND, str(WIDTH), str(HEIGHT),
                                  str(RENDERS // ROUNDS)],
                                 capture_output=True, text=True, timeout=300, check=True)
            host += [float(line) for line in run.stdout.split()]
            for _ in range(RENDERS // ROUNDS):
                start = time.perf_counter()
                effect.render(pixels, noise=KIND, hue=10, lightness=25, saturation=50)
                module.append(time.perf_counter() - start)
    assert len(module) == len(host) == RENDERS
    m, h = statistics.median(module), statistics.median(host)
    print("\n%d renders of %dx%d RGBA (%s): module median %.2f ms, host layer median %.2f ms, "
          "ratio %.3f" % (RENDERS, WIDTH, HEIGHT, KIND, m * 1e3, h * 1e3, m / h))
    assert m <= 1.10 * h
