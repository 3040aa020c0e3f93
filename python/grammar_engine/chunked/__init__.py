"""Running a step over the chunks of a corpus: in this process, on worker
processes beside a thread of this process (`workers`), or on the workers of a
Dask cluster, with the results merged in chunk order (`runner`).

Generic: the steps come from the layers above (scoring and induction), and the
chunks from `grammar_engine.text.chunks`."""
