"""Reading text: corpora and grammar files line by line (`lines`), corpora in
chunks of lines and read more than once (`chunks`), what a pass over a corpus
learns of its characters (`census`), and the default corpus (`default_corpus`).

The bottom of the package besides its errors and the native modules: nothing
here knows grammars or the engine."""
