"""PyTorch as a fair peer: one thread, on an optimised BLAS, and a line saying which BLAS it runs on.

Debian's python3-torch calls its matrix products through libblas.so.3, which is the reference BLAS unless an
optimised one takes that name through the alternatives system (libopenblas0-pthread does:
`scripts/bootstrap.sh --bench` installs both). On the reference BLAS a 2048x64 by 64x64 product is about 20x
slower, and every ratio against PyTorch says more about the BLAS than about the code compared.

Import this module instead of torch, before anything else loads a BLAS (NumPy loads libblas.so.3 too):
it fixes OpenBLAS and OpenMP to one thread through their environment variables, which they read when they
load, then imports torch and sets its intra-op threads to one.
"""
import ctypes
import os
import re

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import torch  # noqa: E402

torch.set_num_threads(1)

_REFERENCE = re.compile(r"/blas/libblas\.so")  # Debian's reference BLAS lives in .../blas/


def _blas_of_sgemm():
    """The file that torch's single-precision matrix product resolves to, found after torch has run one:
    where the process's global sgemm_ symbol lies among the mapped files (a reference BLAS and OpenBLAS may
    both be mapped, the latter through LAPACK)."""
    a = torch.ones(64, 64)
    (a @ a).sum().item()
    with open("/proc/self/maps") as maps:
        mapped = [(int(f[0].split("-")[0], 16), int(f[0].split("-")[1], 16), f[5])
                  for f in (line.split() for line in maps) if len(f) >= 6]
    torch_cpu = next(path for _, _, path in mapped if "libtorch_cpu" in path)
    # dlsym on torch's own library searches it and its dependencies, as its symbol binding does.
    address = ctypes.cast(ctypes.CDLL(torch_cpu).sgemm_, ctypes.c_void_p).value
    return next((os.path.realpath(path) for lo, hi, path in mapped if lo <= address < hi), None)


def _openblas_core(path):
    lib = ctypes.CDLL(path)
    lib.openblas_get_corename.restype = ctypes.c_char_p
    return f"{lib.openblas_get_corename().decode()} kernels, {lib.openblas_get_num_threads()} thread(s)"


def report_blas():
    """Prints which BLAS torch's matrix products run on; warns loudly when it is the reference BLAS."""
    config = torch.__config__.show()
    blas_info = re.search(r"BLAS_INFO=([^,\s]+)", config)
    try:
        path = _blas_of_sgemm()
    except (AttributeError, StopIteration):  # torch carries its own product, or has another layout
        path = None
    optimised = path is not None and not _REFERENCE.search(path)
    detail = f" ({_openblas_core(path)})" if path and "openblas" in path else ""
    print(f"torch {torch.__version__} (BLAS_INFO={blas_info.group(1) if blas_info else '?'}), "
          f"{torch.get_num_threads()} thread(s), sgemm from {path or 'unknown'}{detail}", flush=True)
    if not optimised:
        bar = "!" * 100
        print(f"{bar}\n!! WARNING: torch runs on the REFERENCE BLAS (or one not identified): its matrix products are\n"
              f"!! many times slower than on an optimised BLAS, so every ratio against PyTorch below is inflated.\n"
              f"!! Install OpenBLAS with `scripts/bootstrap.sh --bench` (Debian's libopenblas0-pthread).\n{bar}",
              flush=True)
