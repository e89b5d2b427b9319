-- The hospital HIS tables that tavrinmiddle-custom's writers read and write,
-- as a test and demonstration copy (MariaDB / MySQL). A real HIS has many more
-- columns and tables; these carry what the writers use, with the types such a
-- system has.

CREATE TABLE IF NOT EXISTS jns_perawatan_radiologi (
    kd_jenis_prw           varchar(15) NOT NULL PRIMARY KEY,  -- procedure code
    nm_perawatan           varchar(80),
    bagian_rs              double,                            -- tariff parts; NULL when not set
    bhp                    double,
    tarif_perujuk          double,
    tarif_tindakan_dokter  double,
    tarif_tindakan_petugas double,
    kso                    double,
    menejemen              double,
    total_byr              double,
    kd_pj                  char(3),
    status                 enum('0', '1') DEFAULT '1',
    kelas                  varchar(20)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE IF NOT EXISTS permintaan_radiologi (
    noorder            varchar(15) NOT NULL PRIMARY KEY,      -- radiology request number
    no_rawat           varchar(17) NOT NULL,                  -- care episode
    tgl_permintaan     date,
    jam_permintaan     time,
    tgl_sampel         date,
    jam_sampel         time DEFAULT '00:00:00',               -- 00:00:00: no sample taken yet
    tgl_hasil          date,
    jam_hasil          time DEFAULT '00:00:00',
    dokter_perujuk     varchar(20),
    status             enum('ralan', 'ranap'),
    informasi_tambahan varchar(60),
    diagnosa_klinis    varchar(80),
    KEY permintaan_radiologi_rawat (no_rawat)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE IF NOT EXISTS periksa_radiologi (
    no_rawat               varchar(17) NOT NULL,
    nip                    varchar(20) NOT NULL,              -- operator's staff number
    kd_jenis_prw           varchar(15) NOT NULL,
    tgl_periksa            date NOT NULL,
    jam                    time NOT NULL,
    dokter_perujuk         varchar(20) NOT NULL,
    bagian_rs              double,
    bhp                    double,
    tarif_perujuk          double,
    tarif_tindakan_dokter  double,
    tarif_tindakan_petugas double,
    kso                    double,
    menejemen              double,
    biaya                  double,
    kd_dokter              varchar(20) NOT NULL,              -- reporting doctor's code
    status                 enum('Ralan', 'Ranap'),
    id_order               varchar(30),                       -- the middleware accession number
    status_bayar           tinyint NOT NULL DEFAULT 0,        -- 0: not paid yet
    PRIMARY KEY (no_rawat, kd_jenis_prw, tgl_periksa, jam)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE IF NOT EXISTS order_service_rad (
    noorder         varchar(15) NOT NULL PRIMARY KEY,
    tgl_konfirmasi  datetime,
    user_konfirmasi varchar(100)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE IF NOT EXISTS hasil_radiologi (
    no_rawat     varchar(17) NOT NULL,
    tgl_periksa  date NOT NULL,
    jam          time NOT NULL,
    hasil        text,
    id_order     varchar(30),                                 -- one result row per accession number
    kd_jenis_prw varchar(15),
    PRIMARY KEY (no_rawat, tgl_periksa, jam),
    KEY hasil_radiologi_order (id_order)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;
