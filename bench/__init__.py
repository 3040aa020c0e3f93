"""The benchmarks. Every harness is a module of this package, run from the top of the
repository as `python -m bench.<harness>` (`bench.run`, `bench.sharding`,
`bench.peers.run`, `bench.scale.corpus`, ...), and shares `bench.common`."""
