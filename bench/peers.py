# faiss (1 thread) on the data bench/peers.R wrote: the same starting
# centres and number of passes, float32 as faiss takes them, no
# subsampling. `python3 bench/peers.py <dir> [rounds]`.
import sys, time
import numpy as np
import faiss
from threadpoolctl import threadpool_limits

d = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
shapes = [("1e4x200x1000", 10000, 200, 1000, 2), ("1e4x2000x20", 10000, 2000, 20, 5),
          ("1e6x50x100", 1000000, 50, 100, 2), ("ALL12625x128x50", 12625, 128, 50, 10),
          ("1e5x10x1000", 100000, 10, 1000, 5)]
faiss.omp_set_num_threads(1)
with threadpool_limits(limits=1):
    for name, n, p, k, passes in shapes:
        x = np.fromfile(f"{d}/{name}.x", dtype=np.float64).reshape(n, p)
        c = np.fromfile(f"{d}/{name}.c", dtype=np.float64).reshape(k, p)
        x32 = np.ascontiguousarray(x, dtype=np.float32)
        c32 = np.ascontiguousarray(c, dtype=np.float32)
        best = 1e9
        for _ in range(rounds):
            km = faiss.Kmeans(p, k, niter=passes, verbose=False, seed=1,
                              max_points_per_centroid=n, min_points_per_centroid=1)
            t0 = time.perf_counter()
            km.train(x32, init_centroids=c32)
            best = min(best, time.perf_counter() - t0)
        print(f"faiss {name} {best:.4f}", flush=True)
