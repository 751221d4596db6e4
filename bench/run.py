"""Benchmarks: each prints the ratio of tavrin's time to a plain Python reference run in this process.

A ratio near 1 means the compiled module costs what the same Python code would; below 1 is faster.
"""
import os
import subprocess
import sys
import timeit

import torch

from tavrin import _testing, transforms


def ratio(name, ours, reference, number):
    for _ in range(3):  # warm both up (thread pools, caches) before timing
        timeit.timeit(ours, number=number)
        timeit.timeit(reference, number=number)
    t_ours = min(timeit.repeat(ours, number=number, repeat=5))
    t_ref = min(timeit.repeat(reference, number=number, repeat=5))
    print(f"{name:40s} {t_ours / number * 1e6:9.2f} us  vs  {t_ref / number * 1e6:9.2f} us   ratio {t_ours / t_ref:5.2f}")


def python_normalise_each(x):
    dims = tuple(range(1, x.dim()))
    lo = x.amin(dim=dims, keepdim=True)
    hi = x.amax(dim=dims, keepdim=True)
    span = hi - lo
    constant = span == 0
    return torch.where(constant, x, (x - lo) / torch.where(constant, torch.ones_like(span), span))


def main():
    echo = _testing.make_function("f", "logits, target_mask, **kwargs", (), ["logits", "target_mask"])

    def python_echo(logits, target_mask, **kwargs):
        return {"logits": logits, "target_mask": target_mask, "**": kwargs}

    keywords = dict(input=1, orig_input=2, orig_logits=3, logits=4, target_mask=5, alpha_mask=6)
    ratio("call with the six objective keywords", lambda: echo(**keywords), lambda: python_echo(**keywords), 100000)

    batch = torch.rand(8, 4, 64, 64)
    ratio("normalise_each, 8x4x64x64", lambda: transforms.normalise_each(batch),
          lambda: python_normalise_each(batch), 300)


def run_script(name, *args):
    """Each topic's benchmark runs in a process of its own, so one's thread settings and
    framework state cannot colour another's ratios; `args` are the settings its README table
    was made with."""
    here = os.path.dirname(os.path.abspath(__file__))
    print(f"\n==== bench/{name} {' '.join(args)}", flush=True)
    subprocess.run([sys.executable, os.path.join(here, name), *args], check=True)


if __name__ == "__main__":
    main()
    for script in (("objectives.py", "--threads", "1", "--passes", "5"), ("generation.py",), ("saliency.py",),
                   ("dashboard.py",)):
        run_script(*script)
