// The main cycle's rate against the number of zones, on this machine: the service watching the
// camera simulator with ZoneCount 3, then raised to 10000 by a command, then lowered to 3 again.
// Rates come from the main-cycle counter of "/metrics" over a fixed time; the figures that count
// are the ratios printed at the end, all from one run.
//
//   DW_BINARY_DIR=$PWD/build node bench/zone_count_cycles.mjs [SECONDS]
import { curl, liveCamera, Service, Sim, sleep, stopAll } from "../tests/e2e/support.mjs";

const seconds = Number(process.argv[2] ?? 5);

async function mainCycles(service) {
    const metrics = (await curl(service.port, "/metrics")).body;
    return Number(metrics.match(/^depthwatch_main_cycles_total (\d+)/m)[1]);
}

async function rate(service) {
    await sleep(1000); // the change settles: the file saved and read again
    const start = await mainCycles(service);
    const startTime = Date.now();
    await sleep(seconds * 1000);
    return (await mainCycles(service) - start) / ((Date.now() - startTime) / 1000);
}

async function command(service, text) {
    const reply = (await curl(service.port, `/config?${text}`)).body;
    if (reply !== "OK") throw new Error(`${text}: ${reply}`);
}

const sim = await Sim.start();
const service = await Service.start({ config: { CONFIG: { ZoneCount: 3 },
    SENSOR_001: liveCamera(sim.port) } });
try {
    const three = await rate(service);
    await command(service, "seti^CONFIG^ZoneCount^10000");
    const tenThousand = await rate(service);
    await command(service, "seti^CONFIG^ZoneCount^3");
    const threeAgain = await rate(service);
    console.log(`main cycles a second: ZoneCount 3 ${three.toFixed(1)}, ` +
        `10000 ${tenThousand.toFixed(1)}, back at 3 ${threeAgain.toFixed(1)}`);
    console.log(`ratio 10000 / 3: ${(tenThousand / three).toFixed(2)}; ` +
        `back at 3 / 3: ${(threeAgain / three).toFixed(2)}`);
} finally {
    await stopAll(service, sim);
}
