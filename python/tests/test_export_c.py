"""The C header of a network, compiled with the system's C compiler as C99 with
every warning an error, and run against predict and the query mode."""
import shutil
import subprocess

import numpy as np
import pytest
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

from conftest import query, synthetic_networks
import swarmnet
from swarmnet import SwarmNetClassifier

CC = next((shutil.which(c) for c in ("cc", "gcc", "clang") if shutil.which(c)), None)
needs_cc = pytest.mark.skipif(CC is None, reason="no C compiler (cc, gcc or clang) on PATH")
FLAGS = ["-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", "-O2"]

# Reads rows of <name>_inputs values (hexadecimal floats, exact) and prints each
# row's outputs in the same form.
DRIVER = r"""
#include <stdio.h>
#include <stdlib.h>
#include "{header}"
int main(void)
{{
    float in[{name}_inputs], out[{name}_outputs];
    char word[64];
    int j, k;
    for (;;) {{
        for (j = 0; j < {name}_inputs; ++j) {{
            if (scanf("%63s", word) != 1) return 0;
            in[j] = strtof(word, NULL);
        }}
        {name}_predict(in, out);
        for (k = 0; k < {name}_outputs; ++k) printf("%a ", (double)out[k]);
        printf("\n");
    }}
}}
"""


def compiled_answers(folder, header, name, X):
    """The outputs of the header's <name>_predict on the rows of X (as float32)."""
    (folder / "driver.c").write_text(DRIVER.format(header=header.name, name=name))
    program = folder / "driver"
    build = subprocess.run([CC, *FLAGS, "-o", str(program), str(folder / "driver.c")], capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    text = "".join(" ".join(float(v).hex() for v in row) + "\n" for row in np.asarray(X, dtype=np.float32))
    result = subprocess.run([str(program)], input=text, capture_output=True, text=True, check=True)
    return np.array([[float.fromhex(v) for v in line.split()] for line in result.stdout.splitlines()])


@needs_cc
def test_the_digits_header_answers_as_the_query_mode(tmp_path):
    X, y = load_digits(return_X_y=True)
    X_train, X_test, y_train, _ = train_test_split(X, y, test_size=0.3, stratify=y, random_state=0)
    model = SwarmNetClassifier(n_networks=64, max_iter=150, random_state=1).fit(X_train, y_train)
    model.save(tmp_path / "digits.nn")
    swarmnet.export_c(tmp_path / "digits.nn", tmp_path / "digits.h", name="digits")
    swarmnet.export_c(model, tmp_path / "from_model.h", name="digits")
    header = (tmp_path / "digits.h").read_bytes()
    assert header == (tmp_path / "from_model.h").read_bytes()
    assert len(header) < 40_000
    answers = compiled_answers(tmp_path, tmp_path / "digits.h", "digits", X_test)
    np.testing.assert_array_equal(answers, model._outputs(X_test))
    np.testing.assert_allclose(answers, query(tmp_path / "digits.nn", X_test), rtol=1e-5, atol=1e-6)  # 6 digits


@needs_cc
def test_headers_answer_bit_for_bit_at_the_corners_of_the_arithmetic(tmp_path):
    for name, model, X in synthetic_networks():
        folder = tmp_path / name.replace(" ", "_")
        folder.mkdir()
        swarmnet.export_c(model, folder / "net.h")
        answers = compiled_answers(folder, folder / "net.h", "swarmnet_net", X)
        np.testing.assert_array_equal(answers, model.predict(X).reshape(len(X), -1), err_msg=name)


@pytest.mark.parametrize("name", ["", "1net", "net-1", "net 1", "net;", "int", "static", "__net", "_Net", "n\u00e9t",
                                  "net\n", None, 7])
def test_a_name_that_is_not_a_c_identifier_is_refused(tmp_path, name):
    model = synthetic_networks()[2][1]
    with pytest.raises(ValueError, match="name must be a C identifier"):
        swarmnet.export_c(model, tmp_path / "net.h", name=name)
    assert not (tmp_path / "net.h").exists()
