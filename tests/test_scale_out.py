"""The scaling-out example: an archive of captures re-read on a local Dask
cluster of worker processes gives what one process gives, and what travels
between them pickles."""

import os
import pathlib
import pickle
import sys

import pytest

distributed = pytest.importorskip(
    "distributed", reason="Dask's distributed is not installed (the scale extra: "
                          "pip install 'velkor[scale]')")

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = str(ROOT / "examples")
SAMPLE = str(ROOT / "examples" / "data")


@pytest.fixture(scope="module")
def example():
    # The workers import the example as a cluster's workers import a module
    # of yours: from their path, which they take from the environment.
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [EXAMPLES, *(p for p in sys.path if p)])
    sys.path.insert(0, EXAMPLES)
    try:
        import scale_out
        yield scale_out
    finally:
        sys.path.remove(EXAMPLES)
        sys.modules.pop("scale_out", None)
        if saved is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = saved


@pytest.fixture(scope="module")
def tokenizer(example):
    return example.Tokenizer.from_dataset(SAMPLE)


def test_one_process_reads_the_sample(example, tokenizer):
    readings = example.read_folder(SAMPLE, tokenizer)
    assert [(r.capture, r.verdict, r.number, r.mode) for r in readings] == [
        ("1-122700001", "accepted", "MSKU2666542", "candidate_sum"),  # from log-probabilities
        ("1-122700002", "refused", None, "no_consensus"),
        ("1-122700003", "accepted", "TEMU3108252", "positional_vote"),
        ("1-122700004", "accepted", "TGHU7599330", "candidate_sum"),  # two blocks, two views
    ]
    assert [m.how for m in readings[3].merges] == ["failed", "computed_check_digit", "joined"]


def test_what_travels_pickles(example, tokenizer):
    copy = pickle.loads(pickle.dumps(tokenizer))
    assert (copy.charset, copy.stoi, copy.itos) == (tokenizer.charset, tokenizer.stoi,
                                                    tokenizer.itos)
    readings = example.read_folder(SAMPLE, tokenizer)
    assert pickle.loads(pickle.dumps(readings)) == readings


def test_a_local_cluster_reads_the_archive_as_one_process_does(example, tokenizer):
    archive = [SAMPLE] * 5
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        readings = example.read_archive(client, archive, tokenizer, per_task=2)
    assert readings == example.read_batch(archive, tokenizer)
    assert len(readings) == 20
