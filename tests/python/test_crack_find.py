"""Cracks found from a measured field: where the line runs, where its tip is, and nothing
where the field is whole; measured on plates cracked in code with the library's own warping."""

import math
import pathlib
import runpy
import types

import numpy as np
import pytest
import tifffile

import morvex
from morvex import MorvexError, _guided
from morvex.crack import crack_line, field_bounds, parse_line
from morvex.crack_find import find_cracks

SIZE, SUBSET, STEP = 200, 25, 5
OPENING = 1.5  # px between the lips
# px: a grid line knows the crack only to half a step (2.5 px) from the lips' valid points
# either side; an oblique crack crosses grid lines at different heights and the found line
# fits one line through them all: 0.49 px RMS and 0.95 px at worst here; other slopes gave
# up to 1.2 px RMS, with the ends within half a step.
LINE_RMS = 1.0
LINE_WORST = STEP / 2
# px: given the images, the line is placed between the two rows of pixels a crack along a
# grid row passes (exactly, up to the noise of the fit), and within a few tenths of a pixel
# through the pixels an oblique one crosses.
PLACED_WORST = 0.4


def _bench():
    """The crack bench's constants and image makers (its main does not run)."""
    path = pathlib.Path(__file__).parents[2] / "bench" / "crack_bench.py"
    return types.SimpleNamespace(**runpy.run_path(str(path), run_name="crack_bench"))


def plate(lines, seed=7):
    """Reference and deformed images of a speckled plate cut along straight lines y = a + b x,
    each piece moved rigidly along y (every cut opened by OPENING), the gaps dark."""
    reference = _guided.generate_speckle(SIZE, SIZE, 3, 0.5, seed).astype(np.float64)
    rows, cols = np.indices(reference.shape, dtype=np.float64)
    pieces = len(lines) + 1
    motions = [OPENING * (k - (pieces - 1) / 2) for k in range(pieces)]
    moved = [_guided.deform_image(reference, 0.0, m, 0.0, 0.0, 0.0, 0.0) for m in motions]
    deformed = np.full(reference.shape, 10.0)
    for k, image in enumerate(moved):
        # A deformed pixel shows piece k when its source lies between cut k - 1 and cut k.
        source = rows - motions[k]
        inside = np.ones(reference.shape, bool)
        if k > 0:
            inside &= source > lines[k - 1][0] + lines[k - 1][1] * cols
        if k < len(lines):
            inside &= source < lines[k][0] + lines[k][1] * cols
        deformed = np.where(inside, image, deformed)
    return reference, deformed


def cracked_plate(lines, seed=7):
    return morvex.correlate(*plate(lines, seed), subset=SUBSET, step=STEP)


def distance_to(found, a, b):
    """Largest and RMS distance (px) of the found polyline, sampled every px, from y = a + b x."""
    crack = crack_line(found)
    points = crack.at(np.arange(0.0, crack.length, 1.0))[0]
    gaps = np.abs(points[:, 1] - a - b * points[:, 0]) / math.hypot(1.0, b)
    return gaps.max(), math.sqrt(np.mean(gaps ** 2))


@pytest.fixture(scope="module")
def oblique():
    return cracked_plate([(95.3, 0.074)])


def test_straight_crack_is_found_across_the_plate(oblique):
    found = find_cracks(oblique)
    assert len(found) == 1
    worst, rms = distance_to(found[0], 95.3, 0.074)
    assert rms <= LINE_RMS and worst <= LINE_WORST
    # It runs out of the plate at both ends: no tip inside, the ends on the image's edge.
    xs = sorted(x for x, _ in (found[0][0], found[0][-1]))
    assert xs == [0.0, SIZE - 1.0]
    crack_line(found[0], field_bounds(oblique))


@pytest.mark.parametrize("line", [(100.5, 0.0), (95.3, 0.074), (60.5, -0.21)],
                         ids=["along a row", "oblique", "shallow to the edge"])
def test_a_crack_across_the_plate_is_placed_closer_by_the_images(line):
    pair = plate([line])
    result = morvex.correlate(*pair, subset=SUBSET, step=STEP)
    for images, off in ((None, LINE_WORST), (pair, PLACED_WORST)):
        found = find_cracks(result, images=images)
        assert len(found) == 1
        assert distance_to(found[0], *line)[0] <= off
        # Edge to edge: no tip inside, also where the crack runs at a shallow angle to the
        # image's edge and a lip's reading point leaves the grid long before the crack does.
        xs = sorted(x for x, _ in (found[0][0], found[0][-1]))
        assert xs == [0.0, SIZE - 1.0]


def test_two_cracks_give_two_lines():
    found = find_cracks(cracked_plate([(60.5, 0.0), (140.5, 0.03)], seed=3))
    assert len(found) == 2
    heights = sorted(np.mean([y for _, y in line]) for line in found)
    assert heights[0] == pytest.approx(60.5, abs=2.5)
    assert heights[1] == pytest.approx(140.5 + 0.03 * 100, abs=2.5)


@pytest.fixture(scope="module")
def williams_plate():
    """The crack bench's Williams field (its K_I, T and read noise) on this module's plate:
    the pair, its run, the true field (x, y px -> u, v px) and the tip."""
    bench = _bench()
    tip = (SIZE / 2 + 0.5, SIZE / 2 + 0.5)
    scale = bench.PIXEL_MM

    def williams(x, y):
        u, v = morvex.crack.williams_displacement(
            x * scale, y * scale, (tip[0] * scale, tip[1] * scale), 0.0, k_one=bench.K_ONE,
            t_stress=bench.T_STRESS, young=bench.YOUNG, poisson=bench.POISSON,
            plane=bench.PLANE)
        return u / scale, v / scale

    rng = np.random.default_rng(11)
    clean = _guided.generate_speckle(SIZE, SIZE, 3, 0.5, 8).astype(np.float64)
    deformed, _ = bench.warp(clean, williams)
    pair = (clean + rng.normal(0.0, 1.0, clean.shape),
            deformed + rng.normal(0.0, 1.0, clean.shape))
    return pair, morvex.correlate(*pair, subset=SUBSET, step=STEP), williams, tip


def test_williams_tip_is_found_where_the_series_puts_it(williams_plate):
    pair, result, _, tip = williams_plate
    # By the grid alone, then placed by the images too: the lips part by tenths of a pixel
    # near the tip, under read noise, and the line still runs between the right rows.
    for images, off in ((None, 2.0), (pair, PLACED_WORST)):
        found = find_cracks(result, images=images)
        assert len(found) == 1
        mouth, end = found[0][0], found[0][-1]
        assert mouth[0] == 0.0  # the crack opens at the left edge
        # The opening alone closes two grid steps ahead of the tip (the lips' strain still
        # parts the points it is read on); the series fitted around it puts the tip within
        # half a pixel.
        assert end[0] == pytest.approx(tip[0], abs=1.0)
        assert distance_to(found[0], tip[1], 0.0)[0] <= off


def test_the_found_crack_as_a_barrier_leaves_no_subset_across_it_valid_off_its_side(
        williams_plate):
    pair, result, williams, tip = williams_plate
    found = find_cracks(result, images=pair)
    given = morvex.correlate(*pair, subset=SUBSET, step=STEP, crack_lines=found)
    x, y = np.meshgrid(given["x"].values, given["y"].values)
    truth_u, truth_v = williams(x, y)
    half = (SUBSET - 1) / 2
    across = _bench().crossing(given, tip[1], SUBSET, x_end=tip[0])
    valid = given["valid"].values
    # The whole subsets on one side all stay, as they are without the line.
    assert valid[~across].all()
    # A subset the crack cuts is measured on its centre's side alone, as its sigma says...
    error = np.hypot(given["u"].values - truth_u, given["v"].values - truth_v)
    sigma = np.hypot(given["sigma_u"].values, given["sigma_v"].values)
    cut = across & valid
    assert cut.sum() > 50
    assert np.all(error[cut] <= 3.0 * sigma[cut])
    # ...and one holding the tip, which has no side of its own, is refused.
    holds_tip = (np.abs(x - tip[0]) <= half) & (np.abs(y - tip[1]) <= half)
    assert not valid[holds_tip].any()
    assert (given["status"].values[holds_tip] == morvex.Status.CROSSES_DISCONTINUITY).all()


def test_a_field_without_a_crack_gives_no_line():
    pair = morvex.synthetic_pair((SIZE, SIZE), u=0.4, v=-0.3, du_dx=0.004, noise=1.0)
    assert find_cracks(morvex.correlate(pair.reference, pair.deformed, subset=SUBSET,
                                        step=STEP)) == []


@pytest.mark.parametrize("change, message", [
    (lambda ds: ds.drop_vars("status"), "the dataset has no 'status'"),
    (lambda ds: ds.drop_vars("v"), "the dataset has no 'v'"),
])
def test_a_dataset_without_what_it_needs_is_refused_by_name(oblique, change, message):
    with pytest.raises(MorvexError, match=message):
        find_cracks(change(oblique))


@pytest.mark.parametrize("keywords, message", [
    ({"frame": 3}, "frame must be 0 or -1 for a single pair, got 3"),
    ({"min_points": 1}, "min_points must be a whole number >= 2, got 1"),
    ({"jump_factor": math.nan}, "jump_factor must be a positive number"),
    ({"min_jump": -1.0}, "min_jump must be a number of px >= 0, got -1.0"),
    ({"bounds": (10.0, 5.0, 0.0, 9.0)}, "bounds must be x_min < x_max, y_min < y_max"),
])
def test_bad_options_are_refused_by_name(oblique, keywords, message):
    with pytest.raises(MorvexError) as error:
        find_cracks(oblique, **keywords)
    assert message in str(error.value)


@pytest.mark.parametrize("images, message", [
    (np.zeros((SIZE, SIZE)), "images must be (reference, deformed): two 2-D arrays, got "
                             "ndarray"),
    ((np.zeros((SIZE, SIZE)), np.zeros((SIZE, SIZE, 3))),
     "the deformed image must be a 2-D array, got shape (200, 200, 3)"),
    ((np.full((SIZE, SIZE), np.nan), np.zeros((SIZE, SIZE))),
     "the reference image holds NaN or infinite values"),
    ((np.zeros((SIZE, SIZE)), np.zeros((100, SIZE))),
     "the reference image is 200 x 200 px but the deformed one 200 x 100 px"),
    ((np.zeros((100, 100)), np.zeros((100, 100))), "the images (100 x 100 px) do not cover"),
    ((np.zeros((SIZE, SIZE)), [["a"] * SIZE] * SIZE), "the deformed image must be a 2-D array "
                                                      "of numbers"),
])
def test_bad_images_are_refused_by_name(oblique, images, message):
    with pytest.raises(MorvexError) as error:
        find_cracks(oblique, images=images)
    assert message in str(error.value)


def test_cli_find_prints_lines_the_other_commands_read(run_cli, oblique, tmp_path):
    store = tmp_path / "cracked.zarr"
    reference, deformed = plate([(95.3, 0.074)])
    # The store of a two-frame run: frame 0 against itself, frame 1 the cracked plate.
    morvex.correlate_sequence([reference, deformed], store=store, progress=False,
                              subset=SUBSET, step=STEP)
    code, stdout, stderr = run_cli("crack", store, "--find", "--frame", "1", "-o",
                                   tmp_path / "c.csv")
    assert code == 0, stderr
    printed = [line.split(": ", 1)[1] for line in stdout.splitlines()
               if line.startswith("crack 1: ")]
    assert len(printed) == 1
    worst, _ = distance_to(parse_line(printed[0]), 95.3, 0.074)
    assert worst <= LINE_WORST
    for name, image in (("ref.tif", reference), ("def.tif", deformed)):
        tifffile.imwrite(tmp_path / name, image.astype(np.float32))
    code, stdout, stderr = run_cli("crack", store, "--find", "--frame", "1", "--images",
                                   tmp_path / "ref.tif", tmp_path / "def.tif")
    assert code == 0, stderr
    placed = parse_line(stdout.splitlines()[0].split(": ", 1)[1])
    assert distance_to(placed, 95.3, 0.074)[0] <= PLACED_WORST
    code, _, stderr = run_cli("crack", store, "--images", tmp_path / "ref.tif",
                              tmp_path / "def.tif", "--line", "0,1,10,1", "-o", tmp_path / "e.csv")
    assert code == 2 and "--images places the lines --find finds: give --find too" in stderr
    assert "crack 1: " in (tmp_path / "c.csv").read_text()
    code, stdout, stderr = run_cli("crack", store, "--find", "--frame", "0")
    assert code == 0 and stdout.strip() == "no crack found"
    code, _, stderr = run_cli("crack", store, "-o", tmp_path / "d.csv")
    assert code == 2 and "give the cracks with --line, or --find them" in stderr


def test_the_status_codes_read_are_the_library_s():
    from morvex import crack_find

    assert morvex.Status(crack_find._CROSSES_DISCONTINUITY).name == "CROSSES_DISCONTINUITY"
    assert {morvex.Status(code).name for code in crack_find._STRADDLE_FAILURES} == {
        "NOT_CONVERGED", "LOW_CORRELATION", "DISPLACEMENT_JUMP", "CROSSES_DISCONTINUITY"}
