import quelm


def test_version():
    assert quelm.version() == "0.1.0"
