-- Demo data for the local stack (scripts/run): one radiology request of care
-- episode 2024/12/15/000001 waiting for its examination, and the tariff of
-- the procedure it asks for.

INSERT INTO jns_perawatan_radiologi (kd_jenis_prw, nm_perawatan, bagian_rs, bhp, tarif_perujuk, tarif_tindakan_dokter,
                                     tarif_tindakan_petugas, kso, menejemen, total_byr, kd_pj, status, kelas)
VALUES ('RAD001', 'Thorax PA', 50000, 15000, 10000, 60000, 25000, 0, 5000, 165000, 'UMU', '1', 'Rawat Jalan');

INSERT INTO permintaan_radiologi (noorder, no_rawat, tgl_permintaan, jam_permintaan, dokter_perujuk, status,
                                  informasi_tambahan, diagnosa_klinis)
VALUES ('PR202412150001', '2024/12/15/000001', '2024-12-15', '08:00:00', 'D0001', 'ralan', '-', 'Batuk lama');

INSERT INTO order_service_rad (noorder) VALUES ('PR202412150001');
