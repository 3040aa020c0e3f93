"""The default corpus is the generated one."""

from grammar_engine.text.default_corpus import default_corpus, generate_default_corpus


def test_default_corpus_is_the_generated_one():
    lines = default_corpus()
    assert lines == generate_default_corpus()
    assert len(lines) == len(set(lines)) == 274
